// Path matching and cleaning over a table shaped like the API's, with any method and raw
// path. A match names a handler and non-empty parameters; a redirect stays on this host and
// leads, within two more steps, to an answer that is not a redirect.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "http/route_match.hpp"

namespace {

constexpr std::string_view kPatterns[] = {
    "GET /health",
    "/api/",
    "POST /api/tenants/auto-assign",
    "POST /api/tenants",
    "GET /api/tenants",
    "GET /api/tenants/{id}",
    "PUT /api/tenants/{id}/settings",
    "POST /api/tenants/{id}/invite",
    "DELETE /api/tenants/{id}/members/{uid}",
    "GET /api/tenants/{id}/members",
    "PUT /api/tenants/{id}/members/{uid}/role",
    "GET /api/me",
    "GET /api/cases",
    "POST /api/cases",
    "GET /api/cases/{id}",
    "PUT /api/cases/{id}",
    "DELETE /api/cases/{id}",
    "GET /api/cases/{id}/parties",
    "PUT /api/parties/{partyId}",
    "GET /api/cases/{caseID}/deadlines",
    "POST /api/cases/{caseID}/deadlines/batch",
    "PATCH /api/deadlines/{deadlineID}/complete",
    "POST /api/deadlines/calculate",
    "GET /api/deadlines/{deadlineID}",
    "GET /api/proceeding-types/{code}/timeline",
    "GET /api/audit-log",
    "/static/",
    "GET /docs/{page}/",
};

const http::Router& TheRouter() {
  static const http::Router* router = [] {
    auto* r = new http::Router();
    for (auto p : kPatterns) r->Handle(p, [](http::Request&, http::ResponseWriter&) {});
    if (r->error()) std::abort();
    return r;
  }();
  return *router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::string method = in.ConsumeRandomLengthString(12);
  std::string path = in.ConsumeRandomLengthString(256);
  std::string query = in.ConsumeRemainingBytesAsString();
  const auto& router = TheRouter();

  for (int step = 0; step < 3; ++step) {
    auto m = router.Find(method, path, query);
    switch (m.outcome) {
      case http::Router::Outcome::kFound:
        FUZZ_CHECK(m.handler != nullptr && !m.pattern.empty());
        for (const auto& [name, value] : m.params) FUZZ_CHECK(!name.empty() && !value.empty());
        return 0;
      case http::Router::Outcome::kMethodNotAllowed:
        FUZZ_CHECK(!m.allow.empty());
        return 0;
      case http::Router::Outcome::kNotFound:
        return 0;
      case http::Router::Outcome::kRedirect: {
        // "//host" would send the client to another site.
        FUZZ_CHECK(m.location.size() >= 1 && m.location[0] == '/');
        FUZZ_CHECK(m.location.size() == 1 || (m.location[1] != '/' && m.location[1] != '\\'));
        auto q = m.location.find('?');
        path = m.location.substr(0, q);
        query = q == std::string::npos ? std::string() : m.location.substr(q + 1);
        break;
      }
    }
  }
  std::abort();  // redirects that do not settle
}
