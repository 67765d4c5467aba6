#include "handlers/search_handler.hpp"

#include <algorithm>

#include "core/context.hpp"
#include "handlers/helpers.hpp"
#include "handlers/module.hpp"

namespace handlers {
namespace {

constexpr std::size_t kMaxQuery = 200;
constexpr int kDefaultLimit = 20;
constexpr int kMaxLimit = 50;

// {"results": [...]}, best first.
struct SearchAnswer {
  std::vector<models::SearchHit> results;
  static constexpr auto Fields() {
    using T = SearchAnswer;
    return std::tuple{TARVO_FIELD(results)};
  }
};

// The types parameter: a comma-separated subset of the searchable kinds, each once; all of
// them when it is absent or empty.
core::Result<std::vector<std::string>> ParseTypes(std::string_view param) {
  const auto& known = services::SearchService::Types();
  if (param.empty()) return known;
  std::vector<std::string> out;
  while (true) {
    auto comma = param.find(',');
    std::string_view item = param.substr(0, comma);
    if (std::find(known.begin(), known.end(), item) == known.end()) {
      return Invalid(
          "invalid types (use cases, parties, notes, deadlines, documents, "
          "appointments)");
    }
    if (std::find(out.begin(), out.end(), item) == out.end()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    param.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

core::Status SearchHandler::Search(Call& c) {
  core::Uuid user = core::UserFromContext(c.r.ctx).value_or(core::Uuid());
  std::string q = c.r.Query("q");
  if (q.find_first_not_of(" \t") == std::string::npos) return Invalid("q is required");
  if (auto msg = ValidateStringLength("q", q, kMaxQuery); !msg.empty()) return Invalid(msg);
  auto types = ParseTypes(c.r.Query("types"));
  if (!types) return std::unexpected(types.error());
  int limit = QueryInt(c.r, "limit");
  if (limit <= 0) limit = kDefaultLimit;
  if (limit > kMaxLimit) limit = kMaxLimit;
  auto hits = svc_->Search(c.r.ctx, c.tenant, user, q, *types, limit);
  if (!hits) return InternalError("failed to search", hits.error());
  WriteJSON(c.w, 200, SearchAnswer{std::move(*hits)});
  return {};
}

void SearchHandler::Provide(ServiceRegistry& s) { s.Provide<services::SearchService, db::Pool>(); }

void SearchHandler::Register(Routes& routes, const ServiceRegistry& s) {
  routes.Tag("search", "Search across the firm's files");
  auto h = std::make_shared<SearchHandler>(s.Get<services::SearchService>());
  routes.Add({"GET", "/api/search", Scope::kTenant}, h, &SearchHandler::Search)
      .Id("searchFiles")
      .Description(
          "German full-text search (stemmed) over cases, parties, notes, deadlines, documents "
          "and appointments, with case numbers and party names also matched by similarity; "
          "walled cases and what belongs to them are left out for those who may not see them.")
      .Summary(
          "Search the firm's files: full text with German stemming, case numbers and "
          "party names also by similarity; snippets are HTML-escaped with <mark> around "
          "the matched words")
      .Query("q", "string", "what to look for (required, at most 200 characters)")
      .Query("types", "string",
             "comma-separated: cases, parties, notes, deadlines, documents, appointments "
             "(default all)")
      .Query("limit", "integer", "at most this many hits (default 20, at most 50)")
      .Answer<SearchAnswer>(200, "the hits, best first");
}

}  // namespace handlers
