#include "handlers/ai_handler.hpp"

#include <string>

#include "clients/http_client.hpp"
#include "clients/messages_client.hpp"
#include "core/base64.hpp"
#include "db/record.hpp"
#include "handlers/helpers.hpp"
#include "handlers/module.hpp"
#include "http/form_data.hpp"
#include "jobs/registry.hpp"
#include "middleware/bulkhead.hpp"
#include "middleware/rate_limit.hpp"
#include "services/token_bucket_service.hpp"

namespace handlers {
namespace {

// The one limiter of the AI routes, as the registry holds it.
struct AILimiter : middleware::TokenBucket {
  using TokenBucket::TokenBucket;
};

// Texts sent to the model, in bytes of their UTF-8 form.
constexpr std::size_t kMaxText = 10000;
constexpr std::size_t kMaxLabel = 200;
// Room for the form's framing and other parts beside the file.
constexpr std::size_t kFormOverhead = 1u << 20;
// A multiple of 3, so that each full chunk encodes to Base64 without padding.
constexpr std::size_t kEncodeChunk = 3 * 16 * 1024;

struct TextBody {
  std::string text;
  static constexpr auto Fields() {
    using T = TextBody;
    return std::tuple{TARVO_FIELD(text)};
  }
};

struct CaseBody {
  std::string case_id;
  std::string template_type;
  std::string instructions;
  std::string language;
  std::string description;
  static constexpr auto Fields() {
    using T = CaseBody;
    return std::tuple{TARVO_FIELD(case_id), TARVO_FIELD(template_type), TARVO_FIELD(instructions),
                      TARVO_FIELD(language), TARVO_FIELD(description)};
  }
};

struct ExtractAnswer {
  std::optional<std::vector<models::ExtractedDeadline>> deadlines;
  std::int64_t count = 0;
  static constexpr auto Fields() {
    using T = ExtractAnswer;
    return std::tuple{TARVO_FIELD(deadlines), TARVO_FIELD(count)};
  }
};

struct SummaryAnswer {
  core::Uuid case_id;
  std::string summary;
  static constexpr auto Fields() {
    using T = SummaryAnswer;
    return std::tuple{TARVO_FIELD(case_id), TARVO_FIELD(summary)};
  }
};

struct SimilarAnswer {
  std::optional<std::vector<models::SimilarCase>> cases;
  std::int64_t count = 0;
  static constexpr auto Fields() {
    using T = SimilarAnswer;
    return std::tuple{TARVO_FIELD(cases), TARVO_FIELD(count)};
  }
};

// A failed operation: a case the tenant does not have is 404, the rest the server's.
Failure OperationFailure(std::string_view log) {
  return Failure{.not_found = "case not found", .log = log};
}

// The "file" part of an upload, read as it arrives straight into its Base64 form; the
// other parts are skipped. A form that fails is refused.
core::Result<std::string> UploadedFileBase64(http::Request& r, std::size_t max_file_bytes) {
  auto boundary = http::FormDataReader::Boundary(r.headers.Get("Content-Type"));
  if (!boundary) return Invalid("failed to parse multipart form");
  http::FormDataReader form(r, std::move(*boundary), max_file_bytes + kFormOverhead);
  auto failed = [&](http::FormDataReader::Failure f, bool in_file) {
    using F = http::FormDataReader::Failure;
    if (f == F::kTooLarge) return Invalid("file exceeds maximum size");
    if (f == F::kRead || in_file) return Invalid("failed to read uploaded file");
    return Invalid("failed to parse multipart form");
  };
  std::optional<std::string> encoded;
  while (true) {
    auto part = form.Next();
    if (!part) return failed(part.error(), false);
    if (!*part) break;
    // Only a file part counts, and only the first of that name.
    if (encoded || (*part)->name != "file" || !(*part)->filename) continue;
    encoded.emplace();
    if (auto length = ParseDecimal<std::size_t>(r.headers.Get("Content-Length"))) {
      encoded->reserve((std::min(*length, max_file_bytes) / 3 + 1) * 4);
    }
    std::string chunk(kEncodeChunk, '\0');
    std::size_t held = 0;  // bytes in chunk not yet encoded
    std::size_t total = 0;
    while (true) {
      auto n = form.Read(chunk.data() + held, chunk.size() - held);
      if (!n) return failed(n.error(), true);
      total += *n;
      if (total > max_file_bytes) return Invalid("file exceeds maximum size");
      held += *n;
      bool end = *n == 0;
      std::size_t ready = end ? held : held - held % 3;
      if (ready > 0 && (end || held == chunk.size())) {
        *encoded += core::Base64Encode(std::string_view(chunk.data(), ready));
        std::copy(chunk.begin() + ready, chunk.begin() + held, chunk.begin());
        held -= ready;
      }
      if (end) break;
    }
  }
  if (!encoded) {
    return Invalid("missing 'file' field in multipart form");
  }
  return std::move(*encoded);
}

}  // namespace

core::Status AIHandler::ExtractDeadlines(Call& c) {
  std::string pdf_base64;
  std::string text;
  std::string_view content_type = c.r.headers.Get("Content-Type");
  if (content_type.size() >= 9 && content_type.starts_with("multipart")) {
    auto file = UploadedFileBase64(c.r, max_pdf_bytes_);
    if (!file) return std::unexpected(file.error());
    pdf_base64 = std::move(*file);
  } else {
    TextBody body;
    if (!DecodeBody(c.r, body)) return Invalid("invalid request body");
    text = std::move(body.text);
  }
  if (pdf_base64.empty() && text.empty()) {
    return Invalid("provide either a PDF file or text");
  }
  if (text.size() > kMaxText) return Invalid("text exceeds maximum length");
  auto found = svc_->ExtractDeadlines(pdf_base64, text);
  if (!found) return Failed(found.error(), {.log = "AI deadline extraction failed"});
  std::int64_t count = *found ? static_cast<std::int64_t>((*found)->size()) : 0;
  WriteJSON(c.w, 200, ExtractAnswer{std::move(*found), count});
  return {};
}

namespace {

// The checks every case operation shares: body, case id; draft adds the drafting checks in
// their place.
struct CaseRequest {
  core::Uuid tenant;
  core::Uuid id;
  CaseBody body;
};

core::Result<CaseRequest> ReadCaseRequest(Call& c, bool draft) {
  CaseRequest out{c.tenant, {}, {}};
  if (!DecodeBody(c.r, out.body)) {
    return Invalid("invalid request body");
  }
  if (out.body.case_id.empty()) {
    return Invalid("case_id is required");
  }
  if (draft && out.body.template_type.empty()) {
    return Invalid("template_type is required");
  }
  auto id = core::ParseUUID(out.body.case_id);
  if (!id) {
    return Invalid("invalid case_id");
  }
  out.id = *id;
  if (draft) {
    // The type and language reach the prompt and the title as given, so they are bounded too.
    for (auto [field, value, max] :
         {std::tuple{"instructions", &out.body.instructions, kMaxText},
          std::tuple{"template_type", &out.body.template_type, kMaxLabel},
          std::tuple{"language", &out.body.language, kMaxLabel}}) {
      if (value->size() > max) {
        return Invalid(std::string(field) + " exceeds maximum length");
      }
    }
  }
  return out;
}

}  // namespace

core::Status AIHandler::SummarizeCase(Call& c) {
  auto req = ReadCaseRequest(c, false);
  if (!req) return std::unexpected(req.error());
  auto summary = svc_->SummarizeCase(db::Viewer(c.r.ctx), req->tenant, req->id);
  if (!summary) {
    return Failed(summary.error(), OperationFailure("AI case summarization failed"));
  }
  WriteJSON(c.w, 200, SummaryAnswer{req->id, std::move(*summary)});
  return {};
}

core::Status AIHandler::CaseStrategy(Call& c) {
  auto req = ReadCaseRequest(c, false);
  if (!req) return std::unexpected(req.error());
  auto strategy = svc_->CaseStrategy(db::Viewer(c.r.ctx), req->tenant, req->id);
  if (!strategy) {
    return Failed(strategy.error(), OperationFailure("AI case strategy analysis failed"));
  }
  WriteJSON(c.w, 200, *strategy);
  return {};
}

core::Status AIHandler::DraftDocument(Call& c) {
  auto req = ReadCaseRequest(c, true);
  if (!req) return std::unexpected(req.error());
  const auto& b = req->body;
  auto draft = svc_->DraftDocument(db::Viewer(c.r.ctx), req->tenant, req->id, b.template_type,
                                   b.instructions, b.language);
  if (!draft) {
    return Failed(draft.error(), OperationFailure("AI document drafting failed"));
  }
  WriteJSON(c.w, 200, *draft);
  return {};
}

core::Status AIHandler::SimilarCases(Call& c) {
  CaseBody body;
  if (!DecodeBody(c.r, body)) return Invalid("invalid request body");
  constexpr std::string_view kNeither = "either case_id or description is required";
  if (body.case_id.empty() && body.description.empty()) return Invalid(kNeither);
  if (body.description.size() > kMaxText) {
    return Invalid("description exceeds maximum length");
  }
  core::Uuid id;
  if (!body.case_id.empty()) {
    auto parsed = core::ParseUUID(body.case_id);
    if (!parsed) return Invalid("invalid case_id");
    id = *parsed;
  }
  // The all-zero id means "no case": without a description there is nothing to search for.
  if (id == core::Uuid() && body.description.empty()) return Invalid(kNeither);
  auto found = svc_->FindSimilarCases(db::Viewer(c.r.ctx), c.tenant, id, body.description);
  if (!found) {
    return Failed(found.error(), OperationFailure("AI similar case search failed"));
  }
  std::int64_t count = *found ? static_cast<std::int64_t>((*found)->size()) : 0;
  WriteJSON(c.w, 200, SimilarAnswer{std::move(*found), count});
  return {};
}

void AIHandler::Provide(ServiceRegistry& s) {
  const auto& c = s.config();
  if (c.anthropic_api_key.empty()) return;
  // The Messages API is the deployment's own peer: an unguarded client of its own.
  auto messages = std::make_shared<clients::MessagesClient>(
      clients::NewCurlClient(),
      clients::MessagesOptions{c.anthropic_base_url, c.anthropic_api_key, c.ai_timeout});
  s.Provide<services::AIService>([messages, url = c.case_law_url](std::shared_ptr<db::Pool> pool) {
    // The case-law table lives in the main database.
    return std::make_shared<services::AIService>(pool, pool, messages, url);
  });
  // One token per 12 seconds, bursts of 10: five calls a minute in the long run, per client
  // across all instances, since the buckets live in the database.
  s.Provide<services::TokenBucketService, db::Pool>();
  s.Provide<AILimiter>([](std::shared_ptr<services::TokenBucketService> buckets) {
    return std::make_shared<AILimiter>(std::move(buckets), 1.0 / 12, 10);
  });
}

void AIHandler::AddJobs(jobs::Registry& jobs, const ServiceRegistry& s) {
  auto limiter = s.Get<AILimiter>();
  if (!limiter) return;
  // Buckets idle for 10 minutes are full again by then; dropping them bounds the table.
  jobs.Add(std::make_shared<jobs::PeriodicTask>(
      jobs::TaskOptions{.name = "ai_rate_limit_cleanup",
                        .period = std::chrono::minutes(5),
                        .bound = std::chrono::seconds(10),
                        .first_delay = std::chrono::minutes(5)},
      [limiter](core::Clock::TimePoint now) { return limiter->Cleanup(now); }));
}

void AIHandler::Register(Routes& routes, const ServiceRegistry& s) {
  routes.Tag(
      "ai",
      "Work done by a language model: extraction, summaries, strategy, drafts, similar decisions");
  if (s.config().anthropic_api_key.empty()) return;
  auto h = std::make_shared<AIHandler>(s.Get<services::AIService>(), s.config().ai_max_pdf_bytes);
  auto bulkhead = std::make_shared<middleware::Bulkhead>("ai", s.config().bulkhead_ai);
  auto limiter = s.Get<AILimiter>();
  // Behind the permission gate: a refused request takes neither a slot nor a token.
  auto guarded = [&](core::Status (AIHandler::*method)(Call&)) {
    // A model call may take its own time-out on top of the server's request deadline, which
    // bounds the reads around it.
    http::Handler fn =
        Serve(true, false, {}, [h, method, model_time = s.config().ai_timeout](Call& c) {
          c.r.ExtendDeadline(model_time);
          return (h.get()->*method)(c);
        });
    // The buckets cannot be read: the server's failure, answered by the error map.
    auto failed = [](http::ResponseWriter& w, const core::Error& err) { WriteError(w, err); };
    if (limiter) fn = limiter->LimitFunc(std::move(fn), failed);
    return bulkhead->Wrap(std::move(fn));
  };
  using auth::Permission;
  constexpr auto kTen = Scope::kTenant;
  constexpr auto kAI = Permission::kAIExtraction;
  auto ai = [](RouteDoc& doc) -> RouteDoc& {
    return doc.Errors({{404, "case not found"},
                       {429, "rate limit exceeded (Retry-After)"},
                       {503, "too many AI requests in flight, or the model is overloaded"}});
  };
  ai(routes.Add({"POST", "/api/ai/extract-deadlines", kTen, kAI},
                guarded(&AIHandler::ExtractDeadlines)))
      .Id("extractDeadlines")
      .Description(
          "Has the model read a document, a PDF upload or a text (at most 10,000 bytes), and list "
          "the deadlines it finds; stores nothing.")
      .Required({"text"})
      .Summary("Deadlines the model finds in a document: a PDF upload or a text")
      .Body<TextBody>("the text; or a multipart/form-data upload with the PDF in \"file\"")
      .FileUpload("file")
      .Answer<ExtractAnswer>(200, "the deadlines found (null for none) and their number");
  ai(routes.Add({"POST", "/api/ai/summarize-case", kTen, kAI}, guarded(&AIHandler::SummarizeCase)))
      .Id("summarizeCase")
      .Description(
          "Has the model summarise the case from its data and history, and stores the summary with "
          "the case.")
      .Required({"case_id"})
      .Format("case_id", "uuid")
      .Summary("A summary of a case, stored with the case")
      .Body<CaseBody>("case_id")
      .Answer<SummaryAnswer>(200, "the summary");
  ai(routes.Add({"POST", "/api/ai/case-strategy", kTen, kAI}, guarded(&AIHandler::CaseStrategy)))
      .Id("recommendCaseStrategy")
      .Description("Has the model assess the case and recommend a strategy; stores nothing.")
      .Required({"case_id"})
      .Format("case_id", "uuid")
      .Summary("A strategy recommendation for a case")
      .Body<CaseBody>("case_id")
      .Answer<models::StrategyRecommendation>(200, "the recommendation");
  ai(routes.Add({"POST", "/api/ai/draft-document", kTen, kAI}, guarded(&AIHandler::DraftDocument)))
      .Id("draftDocument")
      .Description(
          "Has the model draft a document of the given type for the case (instructions at most "
          "10,000 bytes, type and language at most 200).")
      .Required({"case_id", "template_type"})
      .Format("case_id", "uuid")
      .Summary("A draft document for a case")
      .Body<CaseBody>("case_id and template_type; instructions and language optional")
      .Answer<models::DocumentDraft>(200, "the draft");
  ai(routes.Add({"POST", "/api/ai/similar-cases", kTen, kAI}, guarded(&AIHandler::SimilarCases)))
      .Id("findSimilarCases")
      .Description(
          "Ranks published decisions by their similarity to a case, or to a description of a "
          "matter (at most 10,000 bytes); one of case_id and description is needed.")
      .AllOptional()
      .Summary("Published decisions similar to a case or a description")
      .Body<CaseBody>("case_id or description")
      .Answer<SimilarAnswer>(200, "the decisions (null for none) and their number");
}

}  // namespace handlers
