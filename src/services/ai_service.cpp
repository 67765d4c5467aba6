#include "services/ai_service.hpp"

#include <array>
#include <unordered_map>
#include <utility>

#include "core/json.hpp"
#include "core/log.hpp"
#include "db/record.hpp"
#include "models/case.hpp"
#include "models/case_event.hpp"
#include "models/deadline.hpp"
#include "models/party.hpp"
#include "services/ai_tools.hpp"

namespace services {
namespace {

using core::ErrorKind;
using models::CaseEvent;
using models::Deadline;
using models::Party;

// A document on file as the contexts name it.
struct DocumentLine {
  core::Uuid id;
  std::string title;
  std::optional<std::string> doc_type;
  core::Timestamp created_at;

  static constexpr auto Fields() {
    using T = DocumentLine;
    return std::tuple{TARVO_FIELD(id), TARVO_FIELD(title), TARVO_FIELD(doc_type),
                      TARVO_FIELD(created_at)};
  }
};

// One published decision that the model may rank.
struct CaseLawRow {
  std::string id;
  std::optional<std::string> case_number;
  std::optional<std::string> title;
  std::optional<std::string> court;
  std::optional<std::string> decision_date;
  std::optional<std::string> case_type;
  std::optional<std::string> outcome;
  std::optional<std::string> patent_numbers;
  std::optional<std::string> summary;
  std::optional<std::string> claimant;
  std::optional<std::string> defendant;

  static constexpr auto Fields() {
    using T = CaseLawRow;
    return std::tuple{TARVO_FIELD(id),       TARVO_FIELD(case_number),    TARVO_FIELD(title),
                      TARVO_FIELD(court),    TARVO_FIELD(decision_date),  TARVO_FIELD(case_type),
                      TARVO_FIELD(outcome),  TARVO_FIELD(patent_numbers), TARVO_FIELD(summary),
                      TARVO_FIELD(claimant), TARVO_FIELD(defendant)};
  }
};

// The tool inputs as the model gives them, once they hold what the tool's schema requires:
// unknown members are ignored, and a member of another JSON type fails the decoding.
struct ExtractInput {
  std::optional<std::vector<models::ExtractedDeadline>> deadlines;
  static constexpr auto Fields() {
    using T = ExtractInput;
    return std::tuple{TARVO_FIELD(deadlines)};
  }
};

struct RankedCase {
  std::string case_id;
  double relevance = 0;
  std::string explanation;
  std::string key_holdings;
  static constexpr auto Fields() {
    using T = RankedCase;
    return std::tuple{TARVO_FIELD(case_id), TARVO_FIELD(relevance), TARVO_FIELD(explanation),
                      TARVO_FIELD(key_holdings)};
  }
};

struct RankInput {
  std::optional<std::vector<RankedCase>> cases;
  static constexpr auto Fields() {
    using T = RankInput;
    return std::tuple{TARVO_FIELD(cases)};
  }
};

const std::string kWall = " AND " + db::CaseVisible("$1::uuid", 3);
// The case's reads are scoped by case, tenant and the reader's wall ($3) alike.
const db::Query kLoadCase{
    "ai_load_case",
    db::Select<models::Case>("FROM cases WHERE id = $1 AND tenant_id = $2" + kWall)};
const db::Query kSummaryEvents{
    "ai_summary_events",
    db::Select<CaseEvent>("FROM case_events WHERE case_id = $1 AND tenant_id = $2" + kWall +
                          " ORDER BY created_at DESC LIMIT 10")};
// Open deadlines: those still pending.
const db::Query kSummaryDeadlines{
    "ai_summary_deadlines",
    db::Select<Deadline>("FROM deadlines WHERE case_id = $1 AND tenant_id = $2" + kWall +
                         " AND status = 'pending' ORDER BY due_date ASC LIMIT 10")};
const db::Query kStrategyEvents{
    "ai_strategy_events",
    db::Select<CaseEvent>("FROM case_events WHERE case_id = $1 AND tenant_id = $2" + kWall +
                          " ORDER BY created_at DESC LIMIT 25")};
const db::Query kStrategyDeadlines{
    "ai_strategy_deadlines",
    db::Select<Deadline>("FROM deadlines WHERE case_id = $1 AND tenant_id = $2" + kWall +
                         " AND status <> 'struck' ORDER BY due_date ASC LIMIT 20")};
const db::Query kCaseParties{
    "ai_case_parties",
    db::Select<Party>("FROM parties WHERE case_id = $1 AND tenant_id = $2" + kWall)};
const db::Query kStrategyDocuments{
    "ai_strategy_documents",
    db::Select<DocumentLine>("FROM documents WHERE case_id = $1 AND tenant_id = $2" + kWall +
                             " ORDER BY created_at DESC LIMIT 15")};
const db::Query kDraftEvents{
    "ai_draft_events",
    db::Select<CaseEvent>("FROM case_events WHERE case_id = $1 AND tenant_id = $2" + kWall +
                          " ORDER BY created_at DESC LIMIT 15")};
const db::Query kDraftDocuments{
    "ai_draft_documents",
    db::Select<DocumentLine>("FROM documents WHERE case_id = $1 AND tenant_id = $2" + kWall +
                             " ORDER BY created_at DESC LIMIT 10")};
const db::Query kStoreSummary{
    "ai_store_summary",
    "UPDATE cases SET ai_summary = $1, updated_at = $2 WHERE id = $3 AND tenant_id = $4 AND " +
        db::CaseVisible("$3::uuid", 5)};
const db::Query kCaseLaw{"ai_case_law",
                         db::Select<CaseLawRow>("FROM velder.cases "
                                                "ORDER BY decision_date DESC NULLS LAST, id "
                                                "LIMIT 50")};

// Stands for the document's Base64 text while the request around it is written.
constexpr std::string_view kDocumentMarker = "@@document@@";
constexpr double kMinRelevance = 0.3;

core::Error Internal(std::string message) {
  return core::Error(ErrorKind::kInternal, std::move(message));
}

bool IsSet(const std::optional<std::string>& v) { return v && !v->empty(); }

// The calendar date of an instant as stored (its first ten characters, YYYY-MM-DD).
std::string_view DateOf(const core::Timestamp& t) { return std::string_view(t.text).substr(0, 10); }

// The request of op with one user message: the document (when given) and the text.
clients::MessagesBody BuildRequest(const ai::Operation& op, std::string_view user_text,
                                   std::string_view document_base64 = {}) {
  core::json::Writer w;
  w.BeginObject();
  w.Key("model");
  w.String(op.model);
  w.Key("max_tokens");
  w.Int(op.max_tokens);
  w.Key("system");
  w.BeginArray();
  w.BeginObject();
  w.Key("type");
  w.String("text");
  w.Key("text");
  w.String(op.system);
  w.EndObject();
  w.EndArray();
  w.Key("messages");
  w.BeginArray();
  w.BeginObject();
  w.Key("role");
  w.String("user");
  w.Key("content");
  w.BeginArray();
  if (!document_base64.empty()) {
    w.BeginObject();
    w.Key("type");
    w.String("document");
    w.Key("source");
    w.BeginObject();
    w.Key("type");
    w.String("base64");
    w.Key("media_type");
    w.String("application/pdf");
    w.Key("data");
    w.String(kDocumentMarker);
    w.EndObject();
    w.EndObject();
  }
  w.BeginObject();
  w.Key("type");
  w.String("text");
  w.Key("text");
  w.String(user_text);
  w.EndObject();
  w.EndArray();
  w.EndObject();
  w.EndArray();
  if (op.tool) {
    w.Key("tools");
    w.BeginArray();
    w.RawValue(op.tool->definition);
    w.EndArray();
    w.Key("tool_choice");
    w.BeginObject();
    w.Key("type");
    w.String("tool");
    w.Key("name");
    w.String(op.tool->name);
    w.EndObject();
  }
  w.EndObject();
  std::string json = w.Take();
  clients::MessagesBody body;
  if (document_base64.empty()) {
    body.head = std::move(json);
    return body;
  }
  // The marker stands alone in the request's fixed text; Base64 needs no escaping.
  auto at = json.find(kDocumentMarker);
  body.head = json.substr(0, at);
  body.middle = document_base64;
  body.tail = json.substr(at + kDocumentMarker.size());
  return body;
}

// Sends the request and reads the answer's blocks.
core::Result<std::vector<clients::ContentBlock>> Call(const clients::MessagesClient& client,
                                                      const clients::MessagesBody& body) {
  auto blocks = client.Create(body);
  if (!blocks) return core::Fail(blocks.error().Wrap("claude API call"));
  return blocks;
}

// The input of the first call of the tool; other blocks and other tools are skipped.
core::Result<const core::json::Node*> ToolInput(const std::vector<clients::ContentBlock>& blocks,
                                                std::string_view tool) {
  for (const auto& b : blocks) {
    if (b.type == "tool_use" && b.name == tool) return &b.input;
  }
  return core::Fail(Internal("no tool_use block in response"));
}

// The text blocks joined in order.
core::Result<std::string> AnswerText(const std::vector<clients::ContentBlock>& blocks) {
  std::string out;
  for (const auto& b : blocks) {
    if (b.type == "text") out += b.text;
  }
  if (out.empty()) return core::Fail(Internal("empty response from Claude"));
  return out;
}

template <class T>
core::Status DecodeTool(const ai::Tool& tool, const core::json::Node& input, T& out,
                        std::string_view what) {
  // An input that lacks what the tool's schema requires is as malformed as one that does not
  // decode: stored, it would read as an answer.
  if (auto msg = ai::ToolInputError(tool, input); !msg.empty()) {
    return core::Fail(Internal(std::string(what) + ": " + msg));
  }
  if (!core::json::DecodeValue(input, out)) {
    return core::Fail(Internal(std::string(what) + ": json: wrong type for a member"));
  }
  return {};
}

// The case of the tenant, or a kNotFound "loading case" failure.
core::Result<models::Case> ReadCase(const core::Result<db::Rows>& rows) {
  auto found = db::ReadOne<models::Case>(kLoadCase, rows);
  if (!found) return core::Fail(found.error().Wrap("loading case"));
  if (!*found) return core::Fail(db::NoRowsError().Wrap("loading case"));
  return std::move(**found);
}

// The rows of q, or none when it failed (lists that only enrich a context).
template <class T>
std::vector<T> OrNone(const db::Query& q, const core::Result<db::Rows>& rows) {
  auto list = db::ReadAll<T>(q, rows);
  if (!list) {
    core::log::Warn("AI context list left out", {{"query", q.name}, {"error", list.error()}});
    return {};
  }
  return std::move(*list);
}

// The header lines of the strategy and drafting contexts.
std::string CaseLines(const models::Case& c) {
  std::string out = "Case: " + c.case_number + " — " + c.title + "\nStatus: " + c.status + "\n";
  if (IsSet(c.court)) out += "Court: " + *c.court + "\n";
  if (IsSet(c.court_ref)) out += "Court Reference: " + *c.court_ref + "\n";
  if (IsSet(c.case_type)) out += "Type: " + *c.case_type + "\n";
  return out;
}

void PartyLines(std::string& out, const std::vector<Party>& parties, std::string_view no_role) {
  if (parties.empty()) return;
  out += "\nParties:\n";
  for (const auto& p : parties) {
    out += "- " + p.name + " (" + (IsSet(p.role) ? *p.role : std::string(no_role)) + ")";
    if (IsSet(p.representative)) out += " — represented by " + *p.representative;
    out += "\n";
  }
}

void EventLines(std::string& out, const std::vector<CaseEvent>& events, std::string_view title) {
  if (events.empty()) return;
  out += title;
  for (const auto& e : events) {
    out += "- [";
    out += DateOf(e.created_at);
    out += "] " + e.title;
    if (IsSet(e.description)) out += ": " + *e.description;
    out += "\n";
  }
}

void DocumentLines(std::string& out, const std::vector<DocumentLine>& docs) {
  if (docs.empty()) return;
  out += "\nDocuments on file:\n";
  for (const auto& d : docs) {
    out += "- " + d.title;
    if (IsSet(d.doc_type)) out += " [" + *d.doc_type + "]";
    out += " (";
    out += DateOf(d.created_at);
    out += ")\n";
  }
}

db::Statement Scoped(const db::Query& q, const core::Uuid& id, const core::Uuid& tenant,
                     const db::Param& viewer) {
  return db::Piped(q, {db::ToParam(id), db::ToParam(tenant), viewer});
}

}  // namespace

core::Result<std::optional<std::vector<models::ExtractedDeadline>>> AIService::ExtractDeadlines(
    std::string_view pdf_base64, std::string_view text) const {
  clients::MessagesBody body;
  if (!pdf_base64.empty()) {
    body = BuildRequest(ai::kExtractDeadlines, "Extract all legal deadlines from this document.",
                        pdf_base64);
  } else if (!text.empty()) {
    std::string msg = "Extract all legal deadlines from the following text:\n\n";
    msg += text;
    body = BuildRequest(ai::kExtractDeadlines, msg);
  } else {
    return core::Fail(ErrorKind::kInvalid, "either pdf_data or text must be provided");
  }
  auto blocks = Call(*client_, body);
  if (!blocks) return core::Fail(blocks.error());
  auto input = ToolInput(*blocks, ai::kDeadlineExtractionTool.name);
  if (!input) return core::Fail(input.error());
  ExtractInput out;
  if (auto st = DecodeTool(ai::kDeadlineExtractionTool, **input, out, "parsing tool output"); !st) {
    return core::Fail(st.error());
  }
  return std::move(out.deadlines);
}

core::Result<std::string> AIService::SummarizeCase(const db::Param& viewer,
                                                   const core::Uuid& tenant,
                                                   const core::Uuid& id) const {
  const std::array<db::Statement, 3> reads{{Scoped(kLoadCase, id, tenant, viewer),
                                            Scoped(kSummaryEvents, id, tenant, viewer),
                                            Scoped(kSummaryDeadlines, id, tenant, viewer)}};
  auto results = pool_->Pipeline(reads);
  auto c = ReadCase(results[0]);
  if (!c) return core::Fail(c.error());
  auto events = db::ReadAll<CaseEvent>(kSummaryEvents, results[1]);
  if (!events) return core::Fail(events.error().Wrap("loading events"));
  auto deadlines = db::ReadAll<Deadline>(kSummaryDeadlines, results[2]);
  if (!deadlines) return core::Fail(deadlines.error().Wrap("loading deadlines"));

  std::string msg = "Summarize the current state of this case:\n\n";
  msg += "Case: " + c->case_number + " — " + c->title + "\nStatus: " + c->status;
  if (IsSet(c->court)) msg += "\nCourt: " + *c->court;
  if (IsSet(c->court_ref)) msg += "\nCourt Reference: " + *c->court_ref;
  if (IsSet(c->case_type)) msg += "\nType: " + *c->case_type;
  msg += "\n\nRecent Events:";
  if (events->empty()) msg += "\nNo events recorded.";
  for (const auto& e : *events) {
    msg += "\n- [";
    msg += DateOf(e.created_at);
    msg += "] " + e.title;
    if (IsSet(e.description)) msg += ": " + *e.description;
  }
  msg += "\n\nUpcoming Deadlines:";
  if (deadlines->empty()) msg += "\nNo active deadlines.";
  for (const auto& d : *deadlines) {
    msg += "\n- " + d.title + ": due " + d.due_date.ToString() +
           " (status: " + std::string(core::TextOf(d.status)) + ")";
    if (IsSet(d.description)) msg += " — " + *d.description;
  }

  auto blocks = Call(*client_, BuildRequest(ai::kSummarizeCase, msg));
  if (!blocks) return core::Fail(blocks.error());
  auto summary = AnswerText(*blocks);
  if (!summary) return core::Fail(summary.error());
  auto stored = db::Run(*pool_, kStoreSummary, *summary, db::Now(), id, tenant, viewer);
  if (!stored) return core::Fail(stored.error().Wrap("caching summary"));
  return summary;
}

core::Result<models::StrategyRecommendation> AIService::CaseStrategy(const db::Param& viewer,
                                                                     const core::Uuid& tenant,
                                                                     const core::Uuid& id) const {
  const std::array<db::Statement, 5> reads{
      {Scoped(kLoadCase, id, tenant, viewer), Scoped(kCaseParties, id, tenant, viewer),
       Scoped(kStrategyEvents, id, tenant, viewer), Scoped(kStrategyDeadlines, id, tenant, viewer),
       Scoped(kStrategyDocuments, id, tenant, viewer)}};
  auto results = pool_->Pipeline(reads);
  auto c = ReadCase(results[0]);
  if (!c) return core::Fail(c.error());

  std::string msg = "Analyze this case and provide strategic recommendations:\n\n";
  msg += CaseLines(*c);
  PartyLines(msg, OrNone<Party>(kCaseParties, results[1]), "unknown");
  EventLines(msg, OrNone<CaseEvent>(kStrategyEvents, results[2]),
             "\nCase Events (chronological):\n");
  if (auto deadlines = OrNone<Deadline>(kStrategyDeadlines, results[3]); !deadlines.empty()) {
    msg += "\nDeadlines:\n";
    for (const auto& d : deadlines) {
      msg += "- " + d.title + ": due " + d.due_date.ToString() +
             " (status: " + std::string(core::TextOf(d.status)) + ")\n";
    }
  }
  DocumentLines(msg, OrNone<DocumentLine>(kStrategyDocuments, results[4]));

  auto blocks = Call(*client_, BuildRequest(ai::kCaseStrategy, msg));
  if (!blocks) return core::Fail(blocks.error());
  auto input = ToolInput(*blocks, ai::kCaseStrategyTool.name);
  if (!input) return core::Fail(input.error());
  models::StrategyRecommendation out;
  if (auto st = DecodeTool(ai::kCaseStrategyTool, **input, out, "parsing strategy output"); !st) {
    return core::Fail(st.error());
  }
  // The stored copy is a convenience: the answer stands without it.
  if (auto json = core::json::Encode(out)) {
    auto stored = db::Run(*pool_, kStoreSummary, *json, db::Now(), id, tenant, viewer);
    if (!stored) core::log::Warn("storing case strategy failed", {{"error", stored.error()}});
  }
  return out;
}

core::Result<models::DocumentDraft> AIService::DraftDocument(const db::Param& viewer,
                                                             const core::Uuid& tenant,
                                                             const core::Uuid& id,
                                                             std::string_view template_type,
                                                             std::string_view instructions,
                                                             std::string_view language) const {
  const std::string lang = language.empty() ? std::string("de") : std::string(language);
  std::string_view label = lang == "en" ? "English" : lang == "fr" ? "French" : "German";

  const std::array<db::Statement, 5> reads{
      {Scoped(kLoadCase, id, tenant, viewer), Scoped(kCaseParties, id, tenant, viewer),
       Scoped(kDraftEvents, id, tenant, viewer), Scoped(kSummaryDeadlines, id, tenant, viewer),
       Scoped(kDraftDocuments, id, tenant, viewer)}};
  auto results = pool_->Pipeline(reads);
  auto c = ReadCase(results[0]);
  if (!c) return core::Fail(c.error());

  std::string context = CaseLines(*c);
  PartyLines(context, OrNone<Party>(kCaseParties, results[1]), "unknown role");
  EventLines(context, OrNone<CaseEvent>(kDraftEvents, results[2]), "\nRecent Events:\n");
  if (auto deadlines = OrNone<Deadline>(kSummaryDeadlines, results[3]); !deadlines.empty()) {
    context += "\nUpcoming Deadlines:\n";
    for (const auto& d : deadlines)
      context += "- " + d.title + ": due " + d.due_date.ToString() + "\n";
  }
  DocumentLines(context, OrNone<DocumentLine>(kDraftDocuments, results[4]));

  const std::string description(ai::TemplateDescription(template_type));
  std::string msg = "Draft a " + description + " for this case in " + std::string(label) +
                    ".\n\nDocument type: " + description + "\n\nCase context:\n" + context +
                    "\nAdditional instructions from the lawyer:\n" + std::string(instructions) +
                    "\n\nGenerate the complete document now.";

  auto blocks = Call(*client_, BuildRequest(ai::kDraftDocument, msg));
  if (!blocks) return core::Fail(blocks.error());
  auto content = AnswerText(*blocks);
  if (!content) return core::Fail(content.error());
  return models::DocumentDraft{description + " — " + c->case_number, std::move(*content), lang};
}

core::Result<std::optional<std::vector<models::SimilarCase>>> AIService::FindSimilarCases(
    const db::Param& viewer, const core::Uuid& tenant, const core::Uuid& id,
    std::string_view description) const {
  using Out = std::optional<std::vector<models::SimilarCase>>;
  if (!case_law_) return core::Fail(Internal("Lumendo database not configured"));

  std::string query;
  if (id == core::Uuid()) {
    if (description.empty()) {
      return core::Fail(ErrorKind::kInvalid, "either case_id or description must be provided");
    }
    query = description;
  } else {
    const std::array<db::Statement, 2> reads{
        {Scoped(kLoadCase, id, tenant, viewer), Scoped(kCaseParties, id, tenant, viewer)}};
    auto results = pool_->Pipeline(reads);
    auto c = ReadCase(results[0]);
    if (!c) return core::Fail(c.error());
    query = "Case: " + c->case_number + " — " + c->title + "\n";
    if (IsSet(c->case_type)) query += "Type: " + *c->case_type + "\n";
    if (IsSet(c->court)) query += "Court: " + *c->court + "\n";
    for (const auto& p : OrNone<Party>(kCaseParties, results[1])) {
      query += "Party: " + p.name + " (" + p.role.value_or("") + ")\n";
    }
    if (!description.empty()) {
      query += "\nAdditional context: ";
      query += description;
      query += "\n";
    }
  }

  auto candidates = db::QueryAll<CaseLawRow>(*case_law_, kCaseLaw);
  if (!candidates) return core::Fail(candidates.error().Wrap("querying Lumendo cases"));
  if (candidates->empty()) return Out(std::vector<models::SimilarCase>());

  std::string listing;
  std::unordered_map<std::string_view, const CaseLawRow*> by_id;
  for (const auto& c : *candidates) {
    by_id.emplace(c.id, &c);
    listing += "ID: " + c.id + "\n";
    for (const auto& [label, value] :
         {std::pair{"Case Number", &c.case_number}, std::pair{"Title", &c.title},
          std::pair{"Court", &c.court}, std::pair{"Decision Date", &c.decision_date},
          std::pair{"Type", &c.case_type}, std::pair{"Outcome", &c.outcome},
          std::pair{"Patents", &c.patent_numbers}, std::pair{"Claimant", &c.claimant},
          std::pair{"Defendant", &c.defendant}, std::pair{"Summary", &c.summary}}) {
      if (*value) listing += std::string(label) + ": " + **value + "\n";
    }
    listing += "---\n";
  }
  std::string msg = "Find UPC cases relevant to this matter:\n\n" + query +
                    "\n\nHere are the UPC cases from the database to evaluate:\n\n" + listing +
                    "\n\nRank only the genuinely relevant cases by similarity.";

  auto blocks = Call(*client_, BuildRequest(ai::kFindSimilarCases, msg));
  if (!blocks) return core::Fail(blocks.error());
  auto input = ToolInput(*blocks, ai::kSimilarCaseTool.name);
  if (!input) return core::Fail(input.error());
  RankInput ranked;
  if (auto st = DecodeTool(ai::kSimilarCaseTool, **input, ranked, "parsing similar cases output");
      !st) {
    return core::Fail(st.error());
  }

  // Only decisions of the batch shown to the model, in the model's order.
  Out out;
  for (const auto& item : ranked.cases.value_or(std::vector<RankedCase>())) {
    if (item.relevance < kMinRelevance) continue;
    auto it = by_id.find(item.case_id);
    if (it == by_id.end()) continue;
    const CaseLawRow& row = *it->second;
    models::SimilarCase sc;
    sc.case_number = row.case_number.value_or("");
    sc.title = row.title.value_or("");
    sc.court = row.court.value_or("");
    sc.date = row.decision_date.value_or("");
    sc.relevance = item.relevance;
    sc.explanation = item.explanation;
    sc.key_holdings = item.key_holdings;
    if (IsSet(row.case_number)) sc.url = case_law_url_ + "/cases/" + *row.case_number;
    if (!out) out.emplace();
    out->push_back(std::move(sc));
  }
  return out;
}

}  // namespace services
