// The AI routes over real HTTP against a Messages API of the test's own: the exact requests
// it receives, how its answers are read (and mistrusted), what is stored, the shared rate
// limiter and the bulkhead that keeps a slow model from slowing the rest of the server.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>

#include "core/base64.hpp"
#include "core/time.hpp"
#include "middleware/rate_limit.hpp"
#include "services/token_bucket_service.hpp"
#include "support/api.hpp"
#include "support/http_client.hpp"
#include "support/http_peer.hpp"

namespace {

using namespace std::chrono_literals;
using core::json::Node;
using testsupport::Api;
using testsupport::At;
using testsupport::Keys;
using testsupport::PeerReply;
using testsupport::PeerRequest;
using testsupport::ServerProcess;
using testsupport::Text;
using Strings = std::vector<std::string>;

constexpr std::string_view kKey = "sk-test-0123456789-secret";
constexpr std::size_t kMaxPdf = 64 * 1024;

// A message answer with these content blocks (JSON text of the list's elements).
PeerReply Answer(std::string_view blocks) {
  std::string body = R"({"id":"msg_1","type":"message","role":"assistant","model":"m",)"
                     R"("stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":1},)"
                     R"("content":[)";
  body += blocks;
  body += "]}";
  return PeerReply{200, {{"Content-Type", "application/json"}}, body};
}
std::string ToolUse(std::string_view name, std::string_view input) {
  return R"({"type":"tool_use","id":"toolu_1","name":")" + std::string(name) + R"(","input":)" +
         std::string(input) + "}";
}
std::string TextBlock(std::string_view text) {
  return R"({"type":"text","text":")" + std::string(text) + R"("})";
}

// The smallest inputs that hold every member their tool's schema requires.
constexpr std::string_view kNoDeadlines = R"({"deadlines":[]})";
constexpr std::string_view kEmptyStrategy =
    R"({"summary":"s","next_steps":[],"risk_assessment":[],"timeline":[]})";

// The fake Messages API and one server over it, shared by a suite's tests; the answer is
// scripted per test.
struct Model {
  std::mutex mu;
  std::function<PeerReply(const PeerRequest&)> script = [](const PeerRequest&) {
    return Answer(TextBlock("ok"));
  };
  testsupport::HttpPeer peer{[this](const PeerRequest& r) {
    std::function<PeerReply(const PeerRequest&)> s;
    {
      std::lock_guard lock(mu);
      s = script;
    }
    return s(r);
  }};
  std::unique_ptr<ServerProcess> server;

  Model() { server = ServerProcess::Start(Env()); }
  // The suite server's settings; another instance started with them shares its database.
  ServerProcess::Env Env() const {
    auto env = Api::BaseEnv();
    env["ANTHROPIC_API_KEY"] = std::string(kKey);
    env["ANTHROPIC_BASE_URL"] = peer.Url("");
    env["TEST_CONTROL"] = "1";
    env["HTTP_REQUEST_TIMEOUT_SECONDS"] = "3";
    env["AI_TIMEOUT_SECONDS"] = "4";
    env["AI_MAX_PDF_BYTES"] = std::to_string(kMaxPdf);
    env["CASE_LAW_URL"] = "https://caselaw.test/";
    return env;
  }
  void Reply(PeerReply reply) {
    std::lock_guard lock(mu);
    script = [reply](const PeerRequest&) { return reply; };
  }
  std::size_t calls() const { return peer.Requests().size(); }
  // The body of the last request the model received.
  std::string LastBody() const {
    auto all = peer.Requests();
    return all.empty() ? std::string() : all.back().body;
  }
};

Model& Fake() {
  static Model* m = new Model();
  return *m;
}

int next_client = 1;
// A client address of its own for each call site, so that tests do not share a bucket: the
// buckets live in the database that the suites running beside this one share, so the /64
// names the process too.
std::string FreshClient() {
  return fmt::format("2001:db8:{:x}:{:x}::1", ::getpid() & 0xffff, next_client++ & 0xffff);
}

testsupport::Response Post(std::string_view path, const testsupport::User& user,
                           std::string_view body, std::string client = {},
                           std::map<std::string, std::string> headers = {}) {
  headers["Authorization"] = "Bearer " + user.token;
  headers["X-Forwarded-For"] = client.empty() ? FreshClient() : client;
  if (!headers.contains("Content-Type")) headers["Content-Type"] = "application/json";
  return Api::CallPort(Fake().server->port(), "POST", path, headers, body);
}

// Another owner of the tenant: a caller with a limiter bucket of its own, for tables of more
// calls than one caller's burst.
testsupport::User FreshCaller(const core::Uuid& tenant) {
  auto user = Api::Get().NewUser("caller");
  EXPECT_TRUE(testsupport::Join(user, tenant, "owner"));
  return user;
}

void Exec(std::string_view sql, const db::Params& params) {
  auto done = Api::Get().db().Exec(sql, params);
  ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message();
}

// A case with two events, three deadlines (one completed), two parties and two documents,
// every date fixed.
struct Fixture {
  testsupport::Firm firm = testsupport::NewFirm("ai");
  core::Uuid id =
      testsupport::InsertCase(firm.tenant, "AZ 1/25", "Patent dispute", "active", "infringement");

  explicit Fixture(bool full = true) {
    Exec("UPDATE cases SET court = 'LG München I', court_ref = '7 O 1/25' WHERE id = $1",
         db::MakeParams(id));
    if (!full) return;
    for (auto [title, description, at] :
         {std::tuple{"Case filed", "", "2025-03-01 12:00:00+00"},
          std::tuple{"Hearing set", "Oral hearing", "2025-03-02 12:00:00+00"}}) {
      Exec(
          "INSERT INTO case_events (id, tenant_id, case_id, title, description, metadata, "
          "created_at, updated_at) VALUES ($1, $2, $3, $4, NULLIF($5, ''), '{}', $6, $6)",
          db::MakeParams(core::Uuid::NewV4(), firm.tenant, id, title, description, at));
    }
    for (auto [title, description, due, status] :
         {std::tuple{"Statement of defence", "Frist", "2025-04-01", "pending"},
          std::tuple{"Reply", "", "2025-05-01", "struck"},
          std::tuple{"Completed thing", "", "2025-03-15", "completed"}}) {
      Exec(
          "INSERT INTO deadlines (id, tenant_id, case_id, title, description, due_date, source, "
          "status, created_at, updated_at) VALUES ($1, $2, $3, $4, NULLIF($5, ''), $6, "
          "'manual', $7, now(), now())",
          db::MakeParams(core::Uuid::NewV4(), firm.tenant, id, title, description, due, status));
    }
    for (auto [name, role, rep] :
         {std::tuple{"Acme GmbH", "claimant", "RA Weber"}, std::tuple{"Beta AG", "", ""}}) {
      Exec(
          "INSERT INTO parties (id, tenant_id, case_id, name, role, representative) VALUES "
          "($1, $2, $3, $4, NULLIF($5, ''), NULLIF($6, ''))",
          db::MakeParams(core::Uuid::NewV4(), firm.tenant, id, name, role, rep));
    }
    for (auto [title, type, at] : {std::tuple{"Klage", "pleading", "2025-03-01 12:00:00+00"},
                                   std::tuple{"Notes", "", "2025-02-28 12:00:00+00"}}) {
      Exec(
          "INSERT INTO documents (id, tenant_id, case_id, title, doc_type, created_at, "
          "updated_at) VALUES ($1, $2, $3, $4, NULLIF($5, ''), $6, $6)",
          db::MakeParams(core::Uuid::NewV4(), firm.tenant, id, title, type, at));
    }
  }
  std::string CaseBody(std::string_view extra = {}) const {
    return R"({"case_id":")" + id.ToString() + "\"" + std::string(extra) + "}";
  }
};

constexpr std::string_view kHeader =
    "Case: AZ 1/25 — Patent dispute\nStatus: active\nCourt: LG München I\n"
    "Court Reference: 7 O 1/25\nType: infringement\n";
constexpr std::string_view kKlage =
    "Klageschrift (Statement of Claim) — formal complaint initiating legal proceedings";

struct Shape {
  const char* name;
  const char* path;
  std::string body;
  PeerReply reply;
  const char* model;
  int max_tokens;
  const char* tool;  // "" for a text operation
  const char* system_begins;
  const char* system_ends;
  std::string user;
};

TEST(AIRequests, EachOperationSendsExactlyItsModelPromptsAndTool) {
  Fixture f;
  const std::string summary_user =
      "Summarize the current state of this case:\n\nCase: AZ 1/25 — Patent dispute\nStatus: "
      "active\nCourt: LG München I\nCourt Reference: 7 O 1/25\nType: infringement"
      "\n\nRecent Events:\n- [2025-03-02] Hearing set: Oral hearing\n- [2025-03-01] Case filed"
      "\n\nUpcoming Deadlines:\n- Statement of defence: due 2025-04-01 (status: pending) — "
      "Frist";
  const std::string lists =
      "\nParties:\n- Acme GmbH (claimant) — represented by RA Weber\n- Beta AG (%ROLE%)\n";
  auto parties = [&](std::string_view role) {
    std::string s = lists;
    s.replace(s.find("%ROLE%"), 6, role);
    return s;
  };
  const std::string events =
      "- [2025-03-02] Hearing set: Oral hearing\n- [2025-03-01] Case filed\n";
  const std::string documents =
      "\nDocuments on file:\n- Klage [pleading] (2025-03-01)\n- Notes (2025-02-28)\n";
  const std::string strategy_user =
      "Analyze this case and provide strategic recommendations:\n\n" + std::string(kHeader) +
      parties("unknown") + "\nCase Events (chronological):\n" + events +
      "\nDeadlines:\n- Completed thing: due 2025-03-15 (status: completed)\n- Statement of "
      "defence: due 2025-04-01 (status: pending)\n" +
      documents;
  const std::string draft_user =
      "Draft a " + std::string(kKlage) +
      " for this case in English.\n\nDocument type: " + std::string(kKlage) +
      "\n\nCase context:\n" + std::string(kHeader) + parties("unknown role") +
      "\nRecent Events:\n" + events +
      "\nUpcoming Deadlines:\n- Statement of defence: due 2025-04-01\n" + documents +
      "\nAdditional instructions from the lawyer:\nFocus on claim 1\n\n" +
      "Generate the complete document now.";

  const Shape kShapes[] = {
      {"extraction", "/api/ai/extract-deadlines", R"({"text":"Frist: 2 Monate <&>"})",
       Answer(ToolUse("extract_deadlines", R"({"deadlines":[]})")), "claude-sonnet-4-5", 4096,
       "extract_deadlines", "You are a legal deadline extraction assistant",
       "If the document contains no deadlines, return an empty list.",
       "Extract all legal deadlines from the following text:\n\nFrist: 2 Monate <&>"},
      {"summary", "/api/ai/summarize-case", f.CaseBody(), Answer(TextBlock("Summary.")),
       "claude-sonnet-4-5", 512, "", "You are a legal case summary assistant",
       "Be specific about dates and deadlines.", summary_user},
      {"strategy", "/api/ai/case-strategy", f.CaseBody(),
       Answer(ToolUse("case_strategy", kEmptyStrategy)), "claude-opus-4-6", 4096, "case_strategy",
       "You are a senior litigation strategist",
       "tailor recommendations to the specific case data provided.", strategy_user},
      {"draft", "/api/ai/draft-document",
       f.CaseBody(R"(,"template_type":"klageschrift","language":"en",)"
                  R"("instructions":"Focus on claim 1")"),
       Answer(TextBlock("Entwurf")), "claude-sonnet-4-20250514", 8192, "",
       "You are an expert legal document drafter",
       "- Output the document as clean text with proper formatting", draft_user},
  };
  for (const auto& s : kShapes) {
    SCOPED_TRACE(s.name);
    Fake().Reply(s.reply);
    std::size_t before = Fake().calls();
    const std::string request_id = "ai-call-" + std::to_string(before);
    auto r = Post(s.path, f.firm.owner, s.body, {}, {{"X-Request-ID", request_id}});
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(Fake().calls(), before + 1);
    auto sent = Fake().peer.Requests().back();
    EXPECT_EQ(r.Header("X-Request-ID"), request_id);
    EXPECT_EQ(sent.Header("X-Request-ID"), request_id) << "the call carries the request's id";
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/v1/messages");
    EXPECT_EQ(sent.Header("x-api-key"), kKey);
    EXPECT_EQ(sent.Header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(sent.Header("Content-Type"), "application/json");

    auto parsed = core::json::Parse(sent.body);
    ASSERT_TRUE(parsed.has_value()) << sent.body;
    const Node& req = *parsed;
    bool tool = *s.tool != '\0';
    Strings keys{"model", "max_tokens", "system", "messages"};
    if (tool) keys.insert(keys.end(), {"tools", "tool_choice"});
    EXPECT_EQ(Keys(req), keys);
    EXPECT_EQ(Text(At(req, "model")), s.model);
    EXPECT_EQ(Text(At(req, "max_tokens")), std::to_string(s.max_tokens));
    const Node& system = At(req, "system");
    ASSERT_EQ(system.items.size(), 1u);
    EXPECT_EQ(Keys(system.items[0]), (Strings{"type", "text"}));
    EXPECT_EQ(Text(At(system.items[0], "type")), "text");
    std::string prompt = Text(At(system.items[0], "text"));
    EXPECT_TRUE(prompt.starts_with(s.system_begins)) << prompt;
    EXPECT_TRUE(prompt.ends_with(s.system_ends)) << prompt;
    const Node& messages = At(req, "messages");
    ASSERT_EQ(messages.items.size(), 1u);
    EXPECT_EQ(Keys(messages.items[0]), (Strings{"role", "content"}));
    EXPECT_EQ(Text(At(messages.items[0], "role")), "user");
    const Node& content = At(messages.items[0], "content");
    ASSERT_EQ(content.items.size(), 1u);
    EXPECT_EQ(Keys(content.items[0]), (Strings{"type", "text"}));
    EXPECT_EQ(Text(At(content.items[0], "text")), s.user);
    if (tool) {
      ASSERT_EQ(At(req, "tools").items.size(), 1u);
      const Node& def = At(req, "tools").items[0];
      EXPECT_EQ(Keys(def), (Strings{"name", "description", "input_schema"}));
      EXPECT_EQ(Text(At(def, "name")), s.tool);
      EXPECT_EQ(At(req, "tool_choice").raw,
                std::string(R"({"type":"tool","name":")") + s.tool + "\"}");
    }
  }
}

// The schema texts the model is bound by, at the places a slip would change what it may say.
TEST(AIRequests, ToolSchemasAreCompleteAndExact) {
  Fixture f(false);
  std::map<std::string, Node> tools;
  std::vector<std::string> bodies;
  for (auto [path, body, reply] :
       {std::tuple{"/api/ai/extract-deadlines", std::string(R"({"text":"x"})"),
                   ToolUse("extract_deadlines", kNoDeadlines)},
        std::tuple{"/api/ai/case-strategy", f.CaseBody(),
                   ToolUse("case_strategy", kEmptyStrategy)}}) {
    Fake().Reply(Answer(reply));
    ASSERT_EQ(Post(path, f.firm.owner, body).status, 200);
    bodies.push_back(Fake().LastBody());
  }
  for (const auto& b : bodies) {
    auto req = core::json::Parse(b);
    ASSERT_TRUE(req.has_value());
    const Node& def = At(*req, "tools").items.at(0);
    tools[Text(At(def, "name"))] = def;
  }
  const Node& ex = tools["extract_deadlines"];
  EXPECT_EQ(Text(At(ex, "description")),
            "Extract all legal deadlines found in the document. Return each deadline with its "
            "details.");
  const Node& ex_schema = At(ex, "input_schema");
  EXPECT_EQ(Text(At(ex_schema, "type")), "object");
  EXPECT_EQ(Text(At(ex_schema, "required")), R"(["deadlines"])");
  const Node& item = At(At(At(ex_schema, "properties"), "deadlines"), "items");
  EXPECT_EQ(Text(At(item, "required")),
            R"(["title","duration_value","duration_unit","timing","trigger_event",)"
            R"("rule_reference","confidence","source_quote"])");
  const Node& props = At(item, "properties");
  EXPECT_EQ(Keys(props),
            (Strings{"title", "due_date", "duration_value", "duration_unit", "timing",
                     "trigger_event", "rule_reference", "confidence", "source_quote"}));
  EXPECT_EQ(Text(At(At(props, "due_date"), "type")), R"(["string","null"])");
  EXPECT_EQ(Text(At(At(props, "duration_unit"), "enum")), R"(["days","weeks","months"])");
  EXPECT_EQ(Text(At(At(props, "confidence"), "minimum")), "0");
  EXPECT_EQ(Text(At(At(props, "confidence"), "maximum")), "1");
  EXPECT_EQ(Text(At(At(props, "rule_reference"), "description")),
            "Legal rule reference (e.g. 'Rule 23 RoP', 'Rule 222 RoP', '§ 276 ZPO')");

  const Node& st = At(tools["case_strategy"], "input_schema");
  EXPECT_EQ(Text(At(st, "required")), R"(["summary","next_steps","risk_assessment","timeline"])");
  const Node& step = At(At(At(st, "properties"), "next_steps"), "items");
  EXPECT_EQ(Text(At(step, "required")), R"(["priority","action","reasoning"])");
  EXPECT_EQ(At(step, "properties")
                    .raw.find(R"("priority":{"type":"string","enum":["high","medium","low"]})") !=
                std::string_view::npos,
            true)
      << At(step, "properties").raw;
  const Node& risk = At(At(At(st, "properties"), "risk_assessment"), "items");
  EXPECT_EQ(Text(At(risk, "required")), R"(["level","risk","mitigation"])");
  const Node& tl = At(At(At(st, "properties"), "timeline"), "items");
  EXPECT_EQ(Text(At(At(At(tl, "properties"), "importance"), "enum")),
            R"(["critical","important","routine"])");
}

// How each kind of answer is read; every failure is the server's (5xx) and the client learns
// nothing of the model's text or the key.
TEST(AIRequests, AnswersAreReadStrictlyAndFailuresStayInTheLog) {
  Fixture f(false);
  const std::string dl =
      R"({"title":"A","duration_value":3,"duration_unit":"months","timing":"after",)"
      R"("trigger_event":"T","rule_reference":"R","confidence":1.7,"source_quote":"Q"})";
  struct Case {
    const char* name;
    PeerReply reply;
    int status;
    std::string body;  // the answer body, or the log line's error for a failure
  } const kCases[] = {
      {"text only", Answer(TextBlock(R"({\"deadlines\":[]})")), 500,
       "no tool_use block in response"},
      {"other tool first",
       Answer(ToolUse("case_strategy", R"({"deadlines":"x"})") + "," +
              ToolUse("extract_deadlines", R"({"deadlines":[)" + dl + "]}")),
       200, ""},
      {"two right calls",
       Answer(ToolUse("extract_deadlines", R"({"deadlines":[)" + dl + "]}") + "," +
              ToolUse("extract_deadlines", R"({"deadlines":3.5})")),
       200, ""},
      {"fractional integer",
       Answer(ToolUse("extract_deadlines", R"({"deadlines":[{"duration_value":3.5}]})")), 500,
       "parsing tool output"},
      {"input not an object", Answer(ToolUse("extract_deadlines", R"("run this")")), 500,
       "parsing tool output"},
      {"error status",
       PeerReply{400,
                 {},
                 R"({"type":"error","error":{"type":"invalid_request_error",)"
                 R"("message":"bad key sk-test-0123456789-secret"}})"},
       500, "claude API call: status 400 (invalid_request_error): bad key [redacted]"},
      {"overloaded", PeerReply{529, {}, "overloaded"}, 503, "claude API call: status 529"},
      {"not json", PeerReply{200, {}, "<html>"}, 500, "malformed answer"},
      {"content not a list", PeerReply{200, {}, R"({"content":{}})"}, 500, "malformed answer"},
      {"cut mid-answer",
       [] {
         auto r = Answer(TextBlock(std::string(2000, 'x')));
         r.cut = true;
         return r;
       }(),
       503, "claude API call"},
      {"slower than the request time-out, within the model's",
       [&] {
         auto r = Answer(ToolUse("extract_deadlines", R"({"deadlines":[)" + dl + "]}"));
         r.delay = 3500ms;
         return r;
       }(),
       200, ""},
      {"slow past the model's time-out",
       [] {
         auto r = Answer(ToolUse("extract_deadlines", "{}"));
         r.delay = 6s;
         return r;
       }(),
       504, "claude API call"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Fake().Reply(c.reply);
    auto r = Post("/api/ai/extract-deadlines", FreshCaller(f.firm.tenant), R"({"text":"x"})");
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, R"({"deadlines":[{"title":"A","due_date":null,"duration_value":3,)"
                        R"("duration_unit":"months","timing":"after","trigger_event":"T",)"
                        R"("rule_reference":"R","confidence":1.7,"source_quote":"Q"}],"count":1})"
                        "\n");
      continue;
    }
    EXPECT_EQ(r.body, R"({"error":"internal error"})"
                      "\n");
    EXPECT_TRUE(Fake().server->WaitForLine(c.body, 2s)) << c.body;
  }
  for (const auto& line : Fake().server->Lines()) {
    EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  }

  // Text operations: other blocks are skipped, and no text at all is a failure.
  Fake().Reply(Answer(ToolUse("x", "{}") + "," + TextBlock("Teil 1, ") + "," +
                      R"({"type":"thinking","thinking":"..."})" + "," + TextBlock("Teil 2")));
  auto joined = Post("/api/ai/summarize-case", f.firm.owner, f.CaseBody());
  ASSERT_EQ(joined.status, 200) << joined.body;
  EXPECT_EQ(Text(At(joined.Json(), "summary")), "Teil 1, Teil 2");
  Fake().Reply(Answer(ToolUse("x", "{}")));
  EXPECT_EQ(Post("/api/ai/summarize-case", f.firm.owner, f.CaseBody()).status, 500);
  EXPECT_TRUE(Fake().server->WaitForLine("empty response from Claude", 2s));
}

// A tool input that falls short of its schema, and the shortfall the log names.
struct Shortfall {
  std::string input;
  std::string logged;
};

// An object's members as name and JSON value, written as an object without the member skip.
using Members = std::vector<std::pair<std::string, std::string>>;
std::string Object(const Members& members, std::string_view skip = {}) {
  std::string out;
  for (const auto& [name, value] : members) {
    if (name == skip) continue;
    out += (out.empty() ? "{\"" : ",\"") + name + "\":" + value;
  }
  return out.empty() ? "{}" : out + "}";
}

// For each member of a complete object in turn: the input without it, and where it is missing.
// wrap places the object in the input; at is its path there.
template <class Wrap>
void EachLeftOut(std::vector<Shortfall>& out, const Members& complete, Wrap wrap,
                 const std::string& at) {
  for (const auto& [name, value] : complete) {
    out.push_back({wrap(Object(complete, name)), at + "." + name + ": missing"});
  }
}

// Each input is a malformed answer: a 500 that says nothing of it, the shortfall in the log
// under the operation's name, and nothing stored.
void ExpectEachMalformed(const std::vector<Shortfall>& cases, std::string_view tool,
                         const std::string& path, const std::string& body, const core::Uuid& tenant,
                         std::string_view what) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Fake().Reply(Answer(ToolUse(tool, c.input)));
    // A caller of its own each time, so that no limiter bucket runs dry.
    auto r = Post(path, FreshCaller(tenant), body);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(r.body, R"({"error":"internal error"})"
                      "\n");
    EXPECT_TRUE(Fake().server->WaitForLine(std::string(what) + ": " + c.logged, 2s)) << c.logged;
  }
}

// A required member missing at any depth, or of a JSON type the schema does not allow.
TEST(AIRequests, ToolInputsShortOfTheirSchemaAreMalformed) {
  Fixture f(false);
  const Members deadline = {
      {"title", R"("A")"},      {"duration_value", "3"},     {"duration_unit", R"("days")"},
      {"timing", R"("after")"}, {"trigger_event", R"("T")"}, {"rule_reference", R"("R")"},
      {"confidence", "0.5"},    {"source_quote", R"("Q")"}};
  auto in_list = [](const std::string& item) { return R"({"deadlines":[)" + item + "]}"; };
  std::vector<Shortfall> extraction = {
      {"{}", "input.deadlines: missing"},
      {R"({"deadlines":null})", "input.deadlines: wrong type"},
      {R"({"deadlines":{}})", "input.deadlines: wrong type"},
      {R"({"deadlines":["x"]})", "input.deadlines[0]: wrong type"},
      {in_list(Object(deadline) + "," + Object(deadline, "timing")),
       "input.deadlines[1].timing: missing"},
  };
  EachLeftOut(extraction, deadline, in_list, "input.deadlines[0]");
  for (auto [name, value] : {std::pair{"title", "1"}, std::pair{"duration_value", R"("3")"},
                             std::pair{"confidence", R"("high")"}, std::pair{"due_date", "5"},
                             std::pair{"source_quote", "null"}}) {
    Members changed = deadline;
    changed.emplace_back(name, value);  // the later of two members is the one read
    extraction.push_back(
        {in_list(Object(changed)), "input.deadlines[0]." + std::string(name) + ": wrong type"});
  }
  ExpectEachMalformed(extraction, "extract_deadlines", "/api/ai/extract-deadlines",
                      R"({"text":"x"})", f.firm.tenant, "parsing tool output");

  // What the schema leaves optional may be left out or, where it allows, be null.
  for (const auto& ok :
       {in_list(Object(deadline)),
        in_list(Object(deadline) + "," + R"({"due_date":null,)" + Object(deadline).substr(1))}) {
    Fake().Reply(Answer(ToolUse("extract_deadlines", ok)));
    EXPECT_EQ(Post("/api/ai/extract-deadlines", f.firm.owner, R"({"text":"x"})").status, 200) << ok;
  }

  const Members strategy = {
      {"summary", R"("S")"}, {"next_steps", "[]"}, {"risk_assessment", "[]"}, {"timeline", "[]"}};
  const std::pair<const char*, Members> lists[] = {
      {"next_steps", {{"priority", R"("high")"}, {"action", R"("A")"}, {"reasoning", R"("R")"}}},
      {"risk_assessment", {{"level", R"("low")"}, {"risk", R"("R")"}, {"mitigation", R"("M")"}}},
      {"timeline",
       {{"date", R"("2025-05-01")"}, {"event", R"("E")"}, {"importance", R"("routine")"}}},
  };
  std::vector<Shortfall> strategies = {
      // As a model answered the review: every list null, an empty summary.
      {R"({"summary":"","next_steps":null,"risk_assessment":null,"timeline":null})",
       "input.next_steps: wrong type"},
      {R"({"summary":5,"next_steps":[],"risk_assessment":[],"timeline":[]})",
       "input.summary: wrong type"},
  };
  EachLeftOut(
      strategies, strategy, [](const std::string& o) { return o; }, "input");
  for (const auto& [list, item] : lists) {
    auto in_strategy = [&](const std::string& o) {
      Members with = strategy;
      for (auto& [name, value] : with) {
        if (name == list) value = "[" + o + "]";
      }
      return Object(with);
    };
    EachLeftOut(strategies, item, in_strategy, "input." + std::string(list) + "[0]");
  }
  ExpectEachMalformed(strategies, "case_strategy", "/api/ai/case-strategy", f.CaseBody(),
                      f.firm.tenant, "parsing strategy output");
  EXPECT_EQ(testsupport::Scalar("SELECT ai_summary FROM cases WHERE id = $1", db::MakeParams(f.id)),
            "");
}

std::string Multipart(const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
  std::string out = "preamble\r\n";
  for (const auto& [name, filename, content] : parts) {
    out += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (!filename.empty()) out += "; filename=\"" + filename + "\"\r\nContent-Type: text/plain";
    out += "\r\n\r\n" + content + "\r\n";
  }
  return out + "--XyZ--\r\n";
}

TEST(AIExtraction, UploadsAndTextsAreCheckedBeforeTheModelIsCalled) {
  Fake().Reply(Answer(ToolUse("extract_deadlines", R"({"deadlines":[]})")));
  auto firm = testsupport::NewFirm("extract");
  const std::map<std::string, std::string> form{
      {"Content-Type", "multipart/form-data; boundary=XyZ"}};
  // Bytes that cross every read and encoding step, and a delimiter look-alike inside.
  std::string pdf = "%PDF-1.7\r\n--XyZa-not-a-delimiter\r\n";
  for (int i = 0; pdf.size() < 50000; ++i) pdf.push_back(static_cast<char>(i * 7 % 256));

  std::size_t before = Fake().calls();
  auto ok = Post("/api/ai/extract-deadlines", firm.owner,
                 Multipart({{"text", "", "ignored"}, {"file", "a.txt", pdf}, {"file", "b", "x"}}),
                 {}, form);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"deadlines\":[],\"count\":0}\n");
  ASSERT_EQ(Fake().calls(), before + 1);
  auto req_body = Fake().LastBody();
  auto req = core::json::Parse(req_body);
  ASSERT_TRUE(req.has_value());
  const Node& content = At(At(*req, "messages").items.at(0), "content");
  ASSERT_EQ(content.items.size(), 2u);
  EXPECT_EQ(At(content.items[0], "type").text, "document");
  EXPECT_EQ(At(At(content.items[0], "source"), "type").text, "base64");
  EXPECT_EQ(At(At(content.items[0], "source"), "media_type").text, "application/pdf");
  EXPECT_EQ(At(At(content.items[0], "source"), "data").text, core::Base64Encode(pdf));
  EXPECT_EQ(content.items[1].raw,
            R"({"type":"text","text":"Extract all legal deadlines from this document."})");

  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    int status;
    std::string error;
  } const kCases[] = {
      {"text of 10000 bytes", "{\"text\":\"" + std::string(10000, 'a') + "\"}", "", 200, ""},
      {"5000 two-byte characters", "{\"text\":\"" + testsupport::Repeat("ä", 5000) + "\"}", "", 200,
       ""},
      {"text of 10001 bytes", "{\"text\":\"" + std::string(10001, 'a') + "\"}", "", 400,
       "text exceeds maximum length"},
      {"no text", R"({"text":""})", "", 400, "provide either a PDF file or text"},
      {"not json", "text=x", "", 400, "invalid request body"},
      {"capital Multipart", Multipart({{"file", "a.pdf", "x"}}),
       "Multipart/form-data; boundary=XyZ", 400, "invalid request body"},
      {"empty file", Multipart({{"file", "a.pdf", ""}}), form.at("Content-Type"), 400,
       "provide either a PDF file or text"},
      {"file without a file name", Multipart({{"file", "", "x"}}), form.at("Content-Type"), 400,
       "missing 'file' field in multipart form"},
      {"no boundary", Multipart({{"file", "a.pdf", "x"}}), "multipart/form-data", 400,
       "failed to parse multipart form"},
      {"unclosed form",
       "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\""
       "\r\n\r\nabc",
       form.at("Content-Type"), 400, "failed to read uploaded file"},
      {"file over the bound", Multipart({{"file", "a.pdf", std::string(kMaxPdf + 1, 'p')}}),
       form.at("Content-Type"), 400, "file exceeds maximum size"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::size_t calls = Fake().calls();
    std::map<std::string, std::string> headers;
    if (!c.content_type.empty()) headers["Content-Type"] = c.content_type;
    auto r = Post("/api/ai/extract-deadlines", FreshCaller(firm.tenant), c.body, {}, headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.body, testsupport::ErrorBody(c.error));
      EXPECT_EQ(Fake().calls(), calls) << "the model was called";
    }
  }

  // An empty list stays empty; unknown members are ignored.
  Fake().Reply(Answer(ToolUse("extract_deadlines", R"({"deadlines":[],"other":1})")));
  EXPECT_EQ(Post("/api/ai/extract-deadlines", firm.owner, R"({"text":"x"})").body,
            "{\"deadlines\":[],\"count\":0}\n");
}

TEST(AICaseOperations, SummaryAndStrategyAreStoredAndOnlyTheTenantsCaseIsRead) {
  Fixture f(false);
  // No events and no open deadline: the summary context says so.
  Fake().Reply(Answer(TextBlock("Kurz.")));
  auto r = Post("/api/ai/summarize-case", f.firm.owner, f.CaseBody());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"case_id\":\"" + f.id.ToString() + "\",\"summary\":\"Kurz.\"}\n");
  auto sent_body = Fake().LastBody();
  auto sent = core::json::Parse(sent_body);
  ASSERT_TRUE(sent.has_value());
  std::string user = Text(At(At(At(*sent, "messages").items.at(0), "content").items.at(0), "text"));
  EXPECT_TRUE(
      user.ends_with("Type: infringement\n\nRecent Events:\nNo events recorded."
                     "\n\nUpcoming Deadlines:\nNo active deadlines."))
      << user;
  auto id = db::MakeParams(f.id);
  EXPECT_EQ(testsupport::Scalar("SELECT ai_summary FROM cases WHERE id = $1", id), "Kurz.");
  EXPECT_EQ(testsupport::Scalar("SELECT updated_at > created_at FROM cases WHERE id = $1", id),
            "t");

  // Strategy: members the schema does not know are left out, of the answer and the stored
  // copy, and so is a step's deadline the model left out.
  Fake().Reply(Answer(
      ToolUse("case_strategy",
              R"({"summary":"S","next_steps":[{"priority":"high","action":"A","reasoning":"R"}],)"
              R"("risk_assessment":[],"timeline":[],"extra":{"ignored":true}})")));
  auto s = Post("/api/ai/case-strategy", f.firm.owner, f.CaseBody());
  ASSERT_EQ(s.status, 200) << s.body;
  const std::string strategy =
      R"({"summary":"S","next_steps":[{"priority":"high","action":"A","reasoning":"R"}],)"
      R"("risk_assessment":[],"timeline":[]})";
  EXPECT_EQ(s.body, strategy + "\n");
  EXPECT_EQ(testsupport::Scalar("SELECT ai_summary FROM cases WHERE id = $1", id), strategy);
  Fake().Reply(Answer(ToolUse("case_strategy", R"({"summary":["not","text"]})")));
  EXPECT_EQ(Post("/api/ai/case-strategy", f.firm.owner, f.CaseBody()).status, 500);
  EXPECT_TRUE(Fake().server->WaitForLine("parsing strategy output", 2s));
  EXPECT_EQ(testsupport::Scalar("SELECT ai_summary FROM cases WHERE id = $1", id), strategy);

  // Another firm's case is not found, nor a walled case by a colleague who is not assigned to
  // it, and nothing of it reaches the model or is written.
  auto other = testsupport::NewFirm("other");
  auto colleague = testsupport::Api::Get().NewUser("walled-off");
  ASSERT_TRUE(testsupport::Join(colleague, f.firm.tenant, "partner"));
  testsupport::Scalar("UPDATE cases SET restricted = true WHERE id = $1", id);
  const std::string before = testsupport::Snapshot(f.firm.tenant);
  for (const auto* caller : {&other.owner, &colleague}) {
    for (const char* path : {"/api/ai/summarize-case", "/api/ai/case-strategy",
                             "/api/ai/draft-document", "/api/ai/similar-cases"}) {
      SCOPED_TRACE(path);
      std::size_t calls = Fake().calls();
      auto o = Post(path, *caller, f.CaseBody(R"(,"template_type":"memo")"));
      EXPECT_EQ(o.status, 404) << o.body;
      EXPECT_EQ(o.body, testsupport::ErrorBody("case not found"));
      EXPECT_EQ(Fake().calls(), calls);
    }
  }
  EXPECT_EQ(testsupport::Snapshot(f.firm.tenant), before);
}

TEST(AICaseOperations, RequestChecksComeFirstInTheirOrder) {
  Fixture f(false);
  auto paralegal = Api::Get().NewUser("paralegal");
  ASSERT_TRUE(testsupport::Join(paralegal, f.firm.tenant, "paralegal"));
  const std::string id = f.id.ToString();
  struct Case {
    const char* path;
    std::string body;
    int status;
    const char* error;
  } const kCases[] = {
      {"/api/ai/summarize-case", "{", 400, "invalid request body"},
      {"/api/ai/summarize-case", R"({"case_id":7})", 400, "invalid request body"},
      {"/api/ai/summarize-case", R"({"case_id":""})", 400, "case_id is required"},
      {"/api/ai/case-strategy", R"({"case_id":"nope"})", 400, "invalid case_id"},
      {"/api/ai/draft-document", R"({"case_id":"nope"})", 400, "template_type is required"},
      {"/api/ai/draft-document", R"({"case_id":"nope","template_type":"memo"})", 400,
       "invalid case_id"},
      {"/api/ai/draft-document",
       "{\"case_id\":\"" + id + "\",\"template_type\":\"memo\",\"instructions\":\"" +
           std::string(10001, 'i') + "\"}",
       400, "instructions exceeds maximum length"},
      {"/api/ai/draft-document",
       "{\"case_id\":\"" + id + "\",\"template_type\":\"" + std::string(201, 't') + "\"}", 400,
       "template_type exceeds maximum length"},
      {"/api/ai/draft-document",
       "{\"case_id\":\"" + id + "\",\"template_type\":\"memo\",\"language\":\"" +
           std::string(201, 'l') + "\"}",
       400, "language exceeds maximum length"},
      {"/api/ai/similar-cases", "{}", 400, "either case_id or description is required"},
      {"/api/ai/similar-cases", R"({"case_id":"00000000-0000-0000-0000-000000000000"})", 400,
       "either case_id or description is required"},
      {"/api/ai/similar-cases", "{\"description\":\"" + std::string(10001, 'd') + "\"}", 400,
       "description exceeds maximum length"},
      {"/api/ai/similar-cases", R"({"case_id":"nope","description":"x"})", 400, "invalid case_id"},
  };
  std::size_t calls = Fake().calls();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path + (" " + c.body.substr(0, 60)));
    auto r = Post(c.path, FreshCaller(f.firm.tenant), c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body, testsupport::ErrorBody(c.error));
    auto denied = Post(c.path, paralegal, c.body);
    EXPECT_EQ(denied.status, 403);
    EXPECT_EQ(denied.body, R"({"error":"insufficient permissions"})");
  }
  EXPECT_EQ(Fake().calls(), calls);
}

TEST(AICaseOperations, DraftsNameTheTemplateAndLanguage) {
  Fixture f(false);
  Fake().Reply(Answer(TextBlock("Sehr geehrte")));
  struct Case {
    std::string extra;
    std::string first_line;
    std::string title;
    const char* language;
  } const kCases[] = {
      {R"("template_type":"klageschrift","language":"en")",
       "Draft a " + std::string(kKlage) + " for this case in English.",
       std::string(kKlage) + " — AZ 1/25", "en"},
      {R"("template_type":"memo")", "Draft a memo for this case in German.", "memo — AZ 1/25",
       "de"},
      {R"("template_type":"memo","language":"es")", "Draft a memo for this case in German.",
       "memo — AZ 1/25", "es"},
      {R"("template_type":"vertrag","language":"fr","instructions":")" + std::string(10000, 'i') +
           "\"",
       "Draft a Vertrag (Contract/Agreement) — legal contract or agreement between parties for "
       "this case in French.",
       "Vertrag (Contract/Agreement) — legal contract or agreement between parties — AZ 1/25",
       "fr"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.first_line);
    auto r = Post("/api/ai/draft-document", f.firm.owner, f.CaseBody("," + c.extra));
    ASSERT_EQ(r.status, 200) << r.body;
    auto answer = r.Json();
    EXPECT_EQ(Keys(answer), (Strings{"title", "content", "language"}));
    EXPECT_EQ(Text(At(answer, "title")), c.title);
    EXPECT_EQ(Text(At(answer, "content")), "Sehr geehrte");
    EXPECT_EQ(Text(At(answer, "language")), c.language);
    auto sent_body = Fake().LastBody();
    auto sent = core::json::Parse(sent_body);
    ASSERT_TRUE(sent.has_value());
    std::string user =
        Text(At(At(At(*sent, "messages").items.at(0), "content").items.at(0), "text"));
    EXPECT_TRUE(user.starts_with(c.first_line + "\n\n")) << user;
  }
  EXPECT_EQ(testsupport::Scalar("SELECT ai_summary IS NULL FROM cases WHERE id = $1",
                                db::MakeParams(f.id)),
            "t");
}

// The case-law table is shared by every tenant, so its rows are this suite's alone.
TEST(AISimilarCases, RanksOnlyShownDecisionsAboveTheThreshold) {
  Fixture f(false);
  Exec("DELETE FROM velder.cases", {});
  Exec(
      "INSERT INTO parties (id, tenant_id, case_id, name, role) VALUES ($1, $2, $3, 'Acme', "
      "NULL)",
      db::MakeParams(core::Uuid::NewV4(), f.firm.tenant, f.id));

  // An empty table: no model call at all.
  std::size_t calls = Fake().calls();
  auto empty = Post("/api/ai/similar-cases", f.firm.owner, R"({"description":"SEP"})");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, "{\"cases\":[],\"count\":0}\n");
  EXPECT_EQ(Fake().calls(), calls);

  Exec(
      "INSERT INTO velder.cases (id, case_number, title, court, decision_date, outcome) VALUES "
      "('c1', 'UPC_CFI_1/2024', 'One', 'LD Munich', '2024-05-01', 'granted'), "
      "('c2', NULL, 'Two', NULL, '2024-06-01', NULL), "
      "('c3', 'UPC_CFI_3/2024', NULL, NULL, NULL, NULL)",
      {});
  Fake().Reply(Answer(ToolUse(
      "rank_similar_cases",
      R"({"cases":[{"case_id":"c2","relevance":0.3,"explanation":"E2","key_holdings":"K2"},)"
      R"({"case_id":"c1","relevance":0.29,"explanation":"","key_holdings":""},)"
      R"({"case_id":"tarvo.cases","relevance":0.9,"explanation":"","key_holdings":""},)"
      R"({"case_id":"c3","relevance":1,"explanation":"","key_holdings":""},)"
      R"({"case_id":"c3","relevance":0.5,"explanation":"","key_holdings":""}]})")));
  auto r = Post("/api/ai/similar-cases", f.firm.owner, f.CaseBody(R"(,"description":"SEP")"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(
      r.body,
      R"({"cases":[{"case_number":"","title":"Two","court":"","date":"2024-06-01",)"
      R"("relevance":0.3,"explanation":"E2","key_holdings":"K2"},)"
      R"({"case_number":"UPC_CFI_3/2024","title":"","court":"","date":"","relevance":1,)"
      R"("explanation":"","key_holdings":"","url":"https://caselaw.test/cases/UPC_CFI_3/2024"},)"
      R"({"case_number":"UPC_CFI_3/2024","title":"","court":"","date":"","relevance":0.5,)"
      R"("explanation":"","key_holdings":"","url":"https://caselaw.test/cases/UPC_CFI_3/2024"}],)"
      R"("count":3})"
      "\n");
  auto sent_body = Fake().LastBody();
  auto sent = core::json::Parse(sent_body);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(Text(At(*sent, "model")), "claude-sonnet-4-20250514");
  EXPECT_EQ(Text(At(*sent, "max_tokens")), "4096");
  EXPECT_EQ(At(*sent, "tool_choice").raw, R"({"type":"tool","name":"rank_similar_cases"})");
  EXPECT_TRUE(Text(At(At(*sent, "system").items.at(0), "text"))
                  .starts_with("You are a UPC (Unified Patent Court) case law expert."));
  EXPECT_EQ(Text(At(At(At(*sent, "messages").items.at(0), "content").items.at(0), "text")),
            "Find UPC cases relevant to this matter:\n\nCase: AZ 1/25 — Patent dispute\nType: "
            "infringement\nCourt: LG München I\nParty: Acme ()\n\nAdditional context: SEP\n"
            "\n\nHere are the UPC cases from the database to evaluate:\n\n"
            "ID: c2\nTitle: Two\nDecision Date: 2024-06-01\n---\n"
            "ID: c1\nCase Number: UPC_CFI_1/2024\nTitle: One\nCourt: LD Munich\nDecision Date: "
            "2024-05-01\nOutcome: granted\n---\n"
            "ID: c3\nCase Number: UPC_CFI_3/2024\n---\n"
            "\n\nRank only the genuinely relevant cases by similarity.");

  // Nothing above the threshold: null.
  Fake().Reply(Answer(ToolUse(
      "rank_similar_cases",
      R"({"cases":[{"case_id":"c1","relevance":0.2,"explanation":"","key_holdings":""}]})")));
  EXPECT_EQ(Post("/api/ai/similar-cases", f.firm.owner, R"({"description":"x"})").body,
            "{\"cases\":null,\"count\":0}\n");
  Exec("DELETE FROM velder.cases", {});
}

// A ranking short of its schema is malformed like the other tools' answers.
TEST(AISimilarCases, RankingsShortOfTheirSchemaAreMalformed) {
  Fixture f(false);
  Exec("DELETE FROM velder.cases", {});
  Exec("INSERT INTO velder.cases (id, case_number, title) VALUES ('c1', 'UPC_CFI_1/2024', 'One')",
       {});
  const Members ranked = {{"case_id", R"("c1")"},
                          {"relevance", "0.9"},
                          {"explanation", R"("E")"},
                          {"key_holdings", R"("K")"}};
  auto in_list = [](const std::string& item) { return R"({"cases":[)" + item + "]}"; };
  std::vector<Shortfall> cases = {
      {"{}", "input.cases: missing"},
      {R"({"cases":"c1"})", "input.cases: wrong type"},
      {in_list(R"({"case_id":"c1","relevance":"0.9","explanation":"E","key_holdings":"K"})"),
       "input.cases[0].relevance: wrong type"},
  };
  EachLeftOut(cases, ranked, in_list, "input.cases[0]");
  ExpectEachMalformed(cases, "rank_similar_cases", "/api/ai/similar-cases",
                      R"({"description":"SEP"})", f.firm.tenant, "parsing similar cases output");
  Fake().Reply(Answer(ToolUse("rank_similar_cases", in_list(Object(ranked)))));
  auto ok = Post("/api/ai/similar-cases", f.firm.owner, R"({"description":"SEP"})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Text(At(ok.Json(), "count")), "1");
  Exec("DELETE FROM velder.cases", {});
}

// One client: ten calls on any AI route pass, the eleventh is refused, and a token comes
// back every 12 seconds of the (fixed) clock.
TEST(AILimiter, BurstOfTenThenOneTokenPerTwelveSeconds) {
  Fixture f(false);
  auto paralegal = Api::Get().NewUser("paralegal");
  ASSERT_TRUE(testsupport::Join(paralegal, f.firm.tenant, "paralegal"));
  Fake().Reply(Answer(ToolUse("extract_deadlines", R"({"deadlines":[]})")));
  const int port = Fake().server->port();
  auto at = [&](std::chrono::seconds offset) {
    static const auto t0 =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    auto r = Api::CallPort(port, "PUT", "/test-control/clock", {},
                           "{\"now\":\"" + core::FormatRFC3339UTC(t0 + offset) + "\"}");
    ASSERT_EQ(r.status, 200) << r.body;
  };
  at(0s);
  const std::string me = "198.51.100.10";
  // Refused by the permission gate first: no token taken.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Post("/api/ai/extract-deadlines", paralegal, R"({"text":"x"})", me).status, 403);
  }
  const char* paths[] = {"/api/ai/extract-deadlines", "/api/ai/similar-cases",
                         "/api/ai/summarize-case"};
  for (int i = 0; i < 10; ++i) {
    auto r =
        Post(paths[i % 3], f.firm.owner, R"({"text":"x","description":"x","case_id":"bad"})", me);
    EXPECT_NE(r.status, 429) << i;
    EXPECT_EQ(r.Header("RateLimit-Limit"), "10") << i;
    EXPECT_EQ(r.Header("RateLimit-Remaining"), std::to_string(9 - i)) << i;
    EXPECT_EQ(r.Header("RateLimit-Reset"), std::to_string((i + 1) * 12)) << i;
  }
  auto refused = Post("/api/ai/draft-document", f.firm.owner, "{}", me);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, R"({"error":"rate limit exceeded, try again later"})");
  EXPECT_EQ(refused.body.size(), 48u);
  EXPECT_EQ(refused.Header("Retry-After"), "10");
  EXPECT_EQ(refused.Header("RateLimit-Remaining"), "0");
  EXPECT_EQ(refused.Header("RateLimit-Reset"), "120");
  EXPECT_EQ(refused.Header("Content-Type"), "application/json");
  EXPECT_TRUE(Fake().server->WaitForLine("rate limit exceeded", 2s));
  // Another client, another user and address, has its own buckets.
  auto other = testsupport::NewFirm("other client");
  EXPECT_EQ(
      Post("/api/ai/extract-deadlines", other.owner, R"({"text":"x"})", "198.51.100.11").status,
      200);

  at(11s);
  EXPECT_EQ(Post("/api/ai/extract-deadlines", f.firm.owner, R"({"text":"x"})", me).status, 429);
  at(13s);
  EXPECT_EQ(Post("/api/ai/extract-deadlines", f.firm.owner, R"({"text":"x"})", me).status, 200);
  EXPECT_EQ(Post("/api/ai/extract-deadlines", f.firm.owner, R"({"text":"x"})", me).status, 429);
  // Long idle: full again, never more than ten.
  at(13s + 120s);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Post("/api/ai/extract-deadlines", f.firm.owner, R"({"text":"x"})", me).status, 200);
  }
  EXPECT_EQ(Post("/api/ai/extract-deadlines", f.firm.owner, R"({"text":"x"})", me).status, 429);
  // The cleanup runs as a job of its own.
  at(13s + 120s + 16min);
  EXPECT_EQ(
      Api::CallPort(port, "POST", "/test-control/jobs/ai_rate_limit_cleanup/run", {}, "").status,
      200);
  EXPECT_EQ(Post("/api/ai/extract-deadlines", f.firm.owner, R"({"text":"x"})", me).status, 200);
  Api::CallPort(port, "DELETE", "/test-control/clock", {}, "");
}

// Behind no trusted proxy the key is the connection's address without its port: neither a
// forwarded address nor a new connection gives a fresh bucket.
TEST(AILimiter, AClientCannotResetItsBucket) {
  auto env = Api::BaseEnv();
  env["ANTHROPIC_API_KEY"] = std::string(kKey);
  env["ANTHROPIC_BASE_URL"] = Fake().peer.Url("");
  env["TRUSTED_PROXIES"] = "192.0.2.1/32";
  auto server = ServerProcess::Start(env);
  ASSERT_NE(server, nullptr);
  Fake().Reply(Answer(ToolUse("extract_deadlines", R"({"deadlines":[]})")));
  auto firm = testsupport::NewFirm("limited");
  for (int i = 0; i < 11; ++i) {
    auto r = Api::CallPort(server->port(), "POST", "/api/ai/extract-deadlines",
                           {{"Authorization", "Bearer " + firm.owner.token},
                            {"X-Forwarded-For", "192.0.2." + std::to_string(i + 10)}},
                           R"({"text":"x"})");
    EXPECT_EQ(r.status, i < 10 ? 200 : 429) << i;
  }
}

// Behind the trusted proxy (loopback) the key is the right-most hop it did not append: a
// client that writes a new hop of its own each time, or a new spelling of its address, or
// another address of its IPv6 /64, stays in one bucket, whichever user signs the call.
TEST(AILimiter, PrependedHopsAndSpellingsShareTheClientsBucket) {
  Fake().Reply(Answer(ToolUse("extract_deadlines", R"({"deadlines":[]})")));
  const char* const kClient[] = {"2001:db8:77:1::1",          "2001:DB8:77:1::1",
                                 "2001:0db8:0077:0001::0001", "[2001:db8:77:1::1]:443",
                                 "2001:db8:77:1::2",          "2001:db8:77:1:ffff:ffff:ffff:ffff",
                                 "2001:db8:77:1:1:2:3:4"};
  for (int i = 0; i < 11; ++i) {
    auto caller = testsupport::NewFirm("prepends " + std::to_string(i));
    std::string hops = "198.51.100." + std::to_string(100 + i) + ", " + kClient[i % 7];
    if (i % 2 == 1) hops += ", 127.0.0." + std::to_string(i);  // another trusted hop
    auto r = Post("/api/ai/extract-deadlines", caller.owner, R"({"text":"x"})", hops);
    EXPECT_EQ(r.status, i < 10 ? 200 : 429) << i << ": " << hops;
  }
  auto neighbour = testsupport::NewFirm("next /64");
  EXPECT_EQ(
      Post("/api/ai/extract-deadlines", neighbour.owner, R"({"text":"x"})", "2001:db8:77:2::1")
          .status,
      200);
}

// A signed-in caller that moves to a new address for every call keeps its user's bucket.
TEST(AILimiter, AUserChangingAddressStaysLimited) {
  Fake().Reply(Answer(ToolUse("extract_deadlines", R"({"deadlines":[]})")));
  auto firm = testsupport::NewFirm("roaming");
  for (int i = 0; i < 11; ++i) {
    std::string address = i % 2 == 0 ? "2001:db8:aa:" + std::to_string(i) + "::1"
                                     : "192.0.2." + std::to_string(200 + i);
    auto r = Post("/api/ai/extract-deadlines", firm.owner, R"({"text":"x"})", address);
    EXPECT_EQ(r.status, i < 10 ? 200 : 429) << i << ": " << address;
    if (i == 10) {
      EXPECT_EQ(r.body, R"({"error":"rate limit exceeded, try again later"})");
      EXPECT_EQ(r.Header("Retry-After"), "10");
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
    }
  }
  // Its last address was not spent by the refusal: another user there is served.
  auto other = testsupport::NewFirm("same desk");
  EXPECT_EQ(
      Post("/api/ai/extract-deadlines", other.owner, R"({"text":"x"})", "2001:db8:aa:10::1").status,
      200);
}

// Fixes the clock of the server on port at t; nullopt gives it the real clock back.
void SetClock(int port, std::optional<core::Clock::TimePoint> t) {
  auto r = t ? Api::CallPort(port, "PUT", "/test-control/clock", {},
                             "{\"now\":\"" + core::FormatRFC3339UTC(*t) + "\"}")
             : Api::CallPort(port, "DELETE", "/test-control/clock", {}, "");
  EXPECT_EQ(r.status, 200) << r.body;
}

// The limiter's rows of these keys in the database, sorted.
Strings BucketRows(const Strings& keys) {
  std::string list = "{";
  for (const auto& k : keys) list += (list.size() > 1 ? ",\"" : "\"") + k + "\"";
  list += "}";
  auto rows = Api::Get().db().Exec(
      "SELECT key FROM rate_limit_buckets WHERE key = ANY($1::text[]) ORDER BY key", {list});
  EXPECT_TRUE(rows.has_value()) << rows.error().message();
  Strings out;
  if (!rows) return out;
  for (int i = 0; i < rows->size(); ++i) out.emplace_back(rows->Text(i, 0));
  return out;
}

// The database's store of the buckets, called by the test itself over the test's pool: it
// answers as the store of one process does, and under calls at once it hands out each token
// once, taking from all of a call's keys or from none.
struct StoreFixture {
  services::TokenBucketService db{
      std::shared_ptr<db::Pool>(std::shared_ptr<void>(), &Api::Get().db())};
  // Keys of this test alone; its instants lie far ahead, where no cleanup of the suite reaches.
  std::string prefix = "store " + core::Uuid::NewV4().ToString() + " ";
  const core::Clock::TimePoint t0 = core::Clock::TimePoint(std::chrono::hours(24 * 365 * 200));
};

TEST(AILimiter, TheStoresRefillAndTakeAllOrNone) {
  // left: the fewest tokens any of the step's buckets holds after it, as both stores count.
  struct Step {
    std::chrono::seconds at;
    Strings keys;
    bool taken;
    double left;
    const char* why;
  } const kSteps[] = {
      {0s, {"a"}, true, 1, "a new bucket is full"},
      {0s, {"a", "b"}, true, 0, "a token from each"},
      {0s, {"a", "b"}, false, 0, "a is empty"},
      {0s, {"b"}, true, 0, "the refusal took nothing from b"},
      {0s, {R"(a","b)", R"(\"{})"}, true, 1, "keys that spell a list are keys of their own"},
      {6s, {"a"}, false, 0.5, "half a token"},
      {12s, {"a"}, true, 0, "the refused call's half was kept"},
      {12s - 1h, {"a"}, false, 0, "a clock behind adds nothing"},
      {24s, {"a"}, true, 0, "nor does it move the refill back"},
      {24s, {"a"}, false, 0, "one token in twelve seconds"},
      {24s + 1h, {"a", "b"}, true, 1, "a long pause fills up to the burst"},
      {24s + 1h, {"a"}, true, 0, "two"},
      {24s + 1h, {"a"}, false, 0, "never more"},
  };
  StoreFixture f;
  middleware::MemoryTokenBuckets memory;
  for (core::TokenBuckets* store :
       {static_cast<core::TokenBuckets*>(&f.db), static_cast<core::TokenBuckets*>(&memory)}) {
    const std::string prefix = f.prefix + (store == &memory ? "memory " : "db ");
    for (const auto& step : kSteps) {
      Strings keys;
      for (const auto& k : step.keys) keys.push_back(prefix + k);
      auto taken = store->TakeAll(keys, 1.0 / 12, 2, f.t0 + step.at);
      ASSERT_TRUE(taken.has_value()) << taken.error().message();
      EXPECT_EQ(taken->taken, step.taken) << prefix << step.why;
      EXPECT_NEAR(taken->left, step.left, 1e-6) << prefix << step.why;
    }
  }
}

TEST(AILimiter, TheDatabaseStoreHandsOutEachTokenOnce) {
  StoreFixture f;
  constexpr int kCallers = 16;
  constexpr int kCallsEach = 25;
  constexpr int kBurst = 200;
  // Every caller shares one bucket and has one of its own; the clock stands still, so that
  // the shared bucket's burst is what passes in all.
  std::atomic<int> taken{0};
  std::atomic<int> failed{0};
  std::latch start(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      const Strings keys = {f.prefix + "shared", f.prefix + "own " + std::to_string(i)};
      start.arrive_and_wait();
      for (int n = 0; n < kCallsEach; ++n) {
        auto r = f.db.TakeAll(keys, 1.0 / 12, kBurst, f.t0);
        if (!r) ++failed;
        if (r && r->taken) ++taken;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(taken.load(), kBurst);
  // What the buckets hold agrees: none left in the shared one, and the own ones lost a token
  // only for a call that passed.
  auto rows = Api::Get().db().Exec(
      "SELECT key = $1, tokens FROM rate_limit_buckets WHERE starts_with(key, $2)",
      {f.prefix + "shared", f.prefix});
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), kCallers + 1);
  double spent_own = 0;
  for (int i = 0; i < rows->size(); ++i) {
    const double tokens = std::stod(std::string(rows->Text(i, 1)));
    if (rows->Text(i, 0) == "t") {
      EXPECT_EQ(tokens, 0);
    } else {
      spent_own += kBurst - tokens;
    }
  }
  EXPECT_EQ(spent_own, kBurst);
}

// Two instances over one database take from the same buckets: ten calls spread over both pass
// and the eleventh is refused, with the one answer of a refusal, whichever instance takes it;
// so for one address with a new user each call and for one user at a new address each call.
TEST(AILimiter, InstancesShareTheBuckets) {
  Fake().Reply(Answer(ToolUse("extract_deadlines", R"({"deadlines":[]})")));
  auto second = ServerProcess::Start(Fake().Env());
  ASSERT_NE(second, nullptr);
  const int ports[] = {Fake().server->port(), second->port()};
  struct Case {
    const char* what;
    bool one_address;  // else one user
    int last;          // the instance of the eleventh call
  } const kCases[] = {
      {"one address, last on the first instance", true, 0},
      {"one address, last on the second instance", true, 1},
      {"one user, last on the first instance", false, 0},
      {"one user, last on the second instance", false, 1},
  };
  for (const auto& c : kCases) {
    auto firm = testsupport::NewFirm("instances");
    const std::string address = FreshClient();
    for (int i = 0; i < 11; ++i) {
      const auto user = c.one_address ? FreshCaller(firm.tenant) : firm.owner;
      const int port = i < 10 ? ports[i % 2] : ports[c.last];
      auto r = Api::CallPort(port, "POST", "/api/ai/extract-deadlines",
                             {{"Authorization", "Bearer " + user.token},
                              {"X-Forwarded-For", c.one_address ? address : FreshClient()},
                              {"Content-Type", "application/json"}},
                             R"({"text":"x"})");
      if (i < 10) {
        EXPECT_EQ(r.status, 200) << c.what << ", call " << i << ": " << r.body;
        continue;
      }
      EXPECT_EQ(r.status, 429) << c.what;
      EXPECT_EQ(r.body, R"({"error":"rate limit exceeded, try again later"})") << c.what;
      EXPECT_EQ(r.Header("Retry-After"), "10") << c.what;
      EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.what;
    }
  }
  EXPECT_TRUE(second->WaitForLine("rate limit exceeded", 2s));
}

// The cleanup, on whichever instance it runs, removes the buckets idle for more than ten
// minutes of its clock and keeps the others.
TEST(AILimiter, CleanupRemovesIdleRows) {
  Fake().Reply(Answer(ToolUse("extract_deadlines", R"({"deadlines":[]})")));
  auto second = ServerProcess::Start(Fake().Env());
  ASSERT_NE(second, nullptr);
  const int first = Fake().server->port();
  const auto t0 = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto idle = testsupport::NewFirm("idle");
  auto recent = testsupport::NewFirm("recent");
  const std::string idle_address = FreshClient();
  const std::string recent_address = FreshClient();
  const auto key = [](const std::string& address) {
    return "ip " + address.substr(0, address.size() - 1) + "/64";  // "…::1": "…::/64"
  };
  const Strings idle_keys = {key(idle_address), "user " + idle.owner.id.ToString()};
  const Strings recent_keys = {key(recent_address), "user " + recent.owner.id.ToString()};
  SetClock(first, t0);
  EXPECT_EQ(Post("/api/ai/extract-deadlines", idle.owner, R"({"text":"x"})", idle_address).status,
            200);
  SetClock(first, t0 + 5min);
  EXPECT_EQ(
      Post("/api/ai/extract-deadlines", recent.owner, R"({"text":"x"})", recent_address).status,
      200);
  Strings both = idle_keys;
  both.insert(both.end(), recent_keys.begin(), recent_keys.end());
  std::sort(both.begin(), both.end());
  EXPECT_EQ(BucketRows(both), both);

  // Ten minutes after the recent call exactly: it is kept, the idle one is not.
  SetClock(second->port(), t0 + 15min);
  EXPECT_EQ(
      Api::CallPort(second->port(), "POST", "/test-control/jobs/ai_rate_limit_cleanup/run", {}, "")
          .status,
      200);
  Strings kept = recent_keys;
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(BucketRows(both), kept);
  SetClock(first, std::nullopt);
  SetClock(second->port(), std::nullopt);
}

// A bucket the database does not hand out in time is the server's failure, answered as the
// error map answers the request's deadline: neither let through nor refused with a 429, and
// it takes nothing.
TEST(AILimiter, ABucketTheDatabaseCannotGiveFailsTheCall) {
  Fake().Reply(Answer(ToolUse("extract_deadlines", R"({"deadlines":[]})")));
  auto firm = testsupport::NewFirm("locked out");
  const std::string client = FreshClient();
  EXPECT_EQ(Post("/api/ai/extract-deadlines", firm.owner, R"({"text":"x"})", client).status, 200);
  {
    auto tx = Api::Get().db().Begin();
    ASSERT_TRUE(tx.has_value()) << tx.error().message();
    auto held = tx->Exec("SELECT 1 FROM rate_limit_buckets WHERE key = $1 FOR UPDATE",
                         {"user " + firm.owner.id.ToString()});
    ASSERT_TRUE(held.has_value() && held->size() == 1);
    const auto calls = Fake().calls();
    auto r = Post("/api/ai/extract-deadlines", firm.owner, R"({"text":"x"})", client);
    EXPECT_EQ(r.status, 504) << r.body;
    EXPECT_EQ(r.Header("Retry-After"), "");
    EXPECT_EQ(Fake().calls(), calls) << "the model was called";
    EXPECT_TRUE(Fake().server->WaitForLine("taking rate limit tokens: take_rate_limit_tokens", 2s));
  }
  for (int i = 1; i < 11; ++i) {
    EXPECT_EQ(Post("/api/ai/extract-deadlines", firm.owner, R"({"text":"x"})", client).status,
              i < 10 ? 200 : 429)
        << i;
  }
}

// While the model hangs on one firm's texts, that firm holds at most its share of the AI
// bulkhead (eight slots: two per user, four per tenant): its further calls are turned away at
// once, another firm's calls reach the model and answer, and every other route keeps
// answering.
TEST(AIBulkhead, AHangingModelHoldsOneFirmToItsShare) {
  auto busy = testsupport::NewFirm("bulkhead");
  auto partner = Api::Get().NewUser("partner");
  auto associate = Api::Get().NewUser("associate");
  ASSERT_TRUE(testsupport::Join(partner, busy.tenant, "partner"));
  ASSERT_TRUE(testsupport::Join(associate, busy.tenant, "associate"));
  auto calm = testsupport::NewFirm("calm");
  {
    std::lock_guard lock(Fake().mu);
    Fake().script = [](const PeerRequest& r) {
      if (r.body.find("stalling text") != std::string::npos) return PeerReply{.hang = true};
      return Answer(ToolUse("extract_deadlines", R"({"deadlines":[]})"));
    };
  }
  const int port = Fake().server->port();
  // Each call from a client address of its own, so that no limiter bucket runs dry.
  auto extract = [&](const testsupport::User& u, std::string_view text, const std::string& client) {
    return Api::CallPort(port, "POST", "/api/ai/extract-deadlines",
                         {{"Authorization", "Bearer " + u.token},
                          {"X-Forwarded-For", client},
                          {"Content-Type", "application/json"}},
                         "{\"text\":\"" + std::string(text) + "\"}");
  };
  const std::string full = "{\"error\":\"too many requests in flight, try again later\"}\n";
  std::vector<std::thread> callers;
  std::mutex mu;
  std::vector<int> statuses;
  // Five calls each of the owner and a partner: two of each hang, the rest are refused.
  for (int i = 0; i < 10; ++i) {
    callers.emplace_back([&, i, client = FreshClient()] {
      auto r = extract(i % 2 == 0 ? busy.owner : partner, "stalling text", client);
      std::lock_guard lock(mu);
      statuses.push_back(r.status);
      if (r.status == 503) {
        EXPECT_EQ(r.body, full);
      }
    });
  }
  ASSERT_TRUE(Fake().peer.WaitForHanging(4, 3s));
  auto refused_now = [&] {
    std::lock_guard lock(mu);
    return std::count(statuses.begin(), statuses.end(), 503);
  };
  for (int i = 0; i < 50 && refused_now() < 6; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(refused_now(), 6);
  EXPECT_EQ(Fake().peer.hanging(), 4);

  auto third = extract(associate, "stalling text", FreshClient());
  EXPECT_EQ(third.status, 503);
  EXPECT_EQ(third.body, full);
  EXPECT_EQ(third.Header("Retry-After"), "5");
  for (int i = 0; i < 3; ++i) {
    auto started = std::chrono::steady_clock::now();
    auto r = extract(calm.owner, "calm text", FreshClient());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"deadlines\":[],\"count\":0}\n");
    auto list = Api::CallPort(port, "GET", "/api/cases",
                              {{"Authorization", "Bearer " + busy.owner.token}}, "");
    EXPECT_EQ(list.status, 200) << list.body;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  }
  EXPECT_EQ(Fake().peer.hanging(), 4);
  for (auto& t : callers) t.join();
  // The four that waited end at the model's time-out; the rest were turned away.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 504), 4);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 503), 6);
}

TEST(AIRoutes, AbsentWithoutAKey) {
  auto& api = Api::Get();  // the suite's server has no key
  auto firm = testsupport::NewFirm("nokey");
  for (const char* path :
       {"/api/ai/extract-deadlines", "/api/ai/summarize-case", "/api/ai/case-strategy",
        "/api/ai/draft-document", "/api/ai/similar-cases"}) {
    EXPECT_EQ(api.Call("POST", path, &firm.owner, R"({"text":"x"})").status, 404) << path;
  }
}

}  // namespace
