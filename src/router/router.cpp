#include "router/router.hpp"

#include <string>

#include "auth/tenant_resolver.hpp"
#include "handlers/helpers.hpp"
#include "handlers/idempotency.hpp"
#include "handlers/openapi.hpp"
#include "handlers/test_control.hpp"
#include "handlers/versions.hpp"
#include "http/route_match.hpp"
#include "middleware/security.hpp"
#include "services/idempotency_service.hpp"
#include "services/tenant_service.hpp"

namespace router {
namespace {

constexpr std::string_view kDocumentPath = "/api/openapi.json";

// The routes the router serves itself, ahead of the modules'.
void AddOwnRoutes(handlers::Routes& routes, const handlers::ServiceRegistry& services) {
  routes.Tag("service", "The server itself: its health and this description");
  routes.Add({"GET", "/health", Scope::kPublic}, HandleHealth(services.Get<db::Pool>()))
      .Id("getHealth")
      .Summary("Health check: pings the database")
      .Description("For load balancers and monitors: 200 while the database answers a ping.")
      .AnswerConst(200, "the database answers", "status", R"("ok")")
      .PlainText(503, "the database does not answer: {\"status\":\"error\"} as plain text");
  routes.Add({"GET", "/health/live", Scope::kPublic}, HandleLiveness())
      .Id("getLiveness")
      .Summary("Liveness: the process answers; the database is not asked")
      .Description(
          "For orchestrators: 200 while the process serves requests; restart it when "
          "this fails.")
      .AnswerConst(200, "the process answers", "status", R"("ok")");
  routes.Add({"GET", "/health/ready", Scope::kPublic}, HandleReadiness(services.Get<db::Pool>()))
      .Id("getReadiness")
      .Summary("Readiness: the database answers, so the instance can take requests")
      .Description(
          "For orchestrators and balancers: 200 while the database answers a ping, "
          "503 while it does not; send no requests then.")
      .AnswerConst(200, "the database answers", "status", R"("ok")")
      .AnswerConst(503, "the database does not answer", "status", R"("error")");
  routes.Add({"GET", kDocumentPath, Scope::kPublic}, nullptr)
      .Id("getApiDescription")
      .Summary("This description of the API (OpenAPI 3.1), without a token")
      .Description("The document that generated clients and the API tests are built from.")
      .AnswerRaw(200, "the OpenAPI document", R"({"type":"object"})");
}

// The one route table: the matrices of the tests and New read it alike.
handlers::Routes Table(Modules modules, const handlers::ServiceRegistry& services) {
  handlers::Routes routes;
  routes.SetEditGate(handlers::MakeEditGate(services));
  AddOwnRoutes(routes, services);
  for (const auto& m : modules) {
    routes.EndModule();
    if (m.add_routes) m.add_routes(routes, services);
  }
  for (auto& route : routes.all()) handlers::DescribeRequestSafety(route);
  return routes;
}

const RouteInfo& InfoOf(const RouteInfo& r) { return r; }
const RouteInfo& InfoOf(const handlers::Route& r) { return r.info; }

std::string Pattern(const RouteInfo& r) {
  std::string p(r.method);
  p += ' ';
  p += r.path;
  return p;
}

// A router over the routes that `keep` selects, for telling where a request would go.
template <class Infos, class Keep>
std::shared_ptr<http::Router> Matcher(const Infos& routes, Keep keep) {
  auto matcher = std::make_shared<http::Router>();
  for (const auto& r : routes) {
    const RouteInfo& info = InfoOf(r);
    if (keep(info)) matcher->Handle(Pattern(info), [](http::Request&, http::ResponseWriter&) {});
  }
  return matcher;
}

// Whether a request (method, raw path) goes to one of the routes whose flag is set.
template <class Infos>
std::function<bool(std::string_view, std::string_view)> Matching(const Infos& routes,
                                                                 bool RouteInfo::*flag) {
  auto matcher = Matcher(routes, [flag](const RouteInfo& info) { return info.*flag; });
  return [matcher](std::string_view method, std::string_view raw_path) {
    return matcher->Find(method, raw_path).outcome == http::Router::Outcome::kFound;
  };
}

}  // namespace

std::vector<RouteInfo> Routes(Modules modules, const core::Config& config) {
  const handlers::ServiceRegistry none(config);
  std::vector<RouteInfo> out;
  const auto table = Table(modules, none);
  for (const auto& r : table.all()) out.push_back(r.info);
  return out;
}

std::string OpenAPIDocument(Modules modules, const core::Config& config) {
  const handlers::ServiceRegistry none(config);
  return handlers::OpenAPIDocument(Table(modules, none));
}

std::vector<std::string> DescriptionGaps(Modules modules, const core::Config& config) {
  const handlers::ServiceRegistry none(config);
  return handlers::DescriptionGaps(Table(modules, none));
}

std::string DescribedPath(std::string_view path) { return handlers::DescribedPath(path); }

std::function<bool(std::string_view, std::string_view)> StreamedBodies(Modules modules,
                                                                       const core::Config& config) {
  return Matching(Routes(modules, config), &RouteInfo::streams_body);
}

std::function<bool(std::string_view, std::string_view, std::string_view)> RefusedUnread(
    Modules modules, const core::Config& config, const auth::Middleware& auth) {
  const auto routes = Routes(modules, config);
  auto open = Matcher(routes, [](const RouteInfo& r) { return r.scope == Scope::kPublic; });
  auto known = Matcher(routes, [](const RouteInfo& r) { return r.scope != Scope::kPublic; });
  return [open, known, auth](std::string_view method, std::string_view raw_path,
                             std::string_view authorization) {
    // Only requests that reach the token check of "/api/": not the routes without a token
    // (nor their 405s and redirects), nor the server's other paths.
    if (!raw_path.starts_with("/api/")) return false;
    if (open->Find(method, raw_path).outcome != http::Router::Outcome::kNotFound) return false;
    if (!auth.VerifyJWT(auth::BearerTokenOf(authorization))) return true;
    auto outcome = known->Find(method, raw_path).outcome;
    return outcome == http::Router::Outcome::kNotFound ||
           outcome == http::Router::Outcome::kMethodNotAllowed;
  };
}

core::Result<http::Handler> New(Modules modules, const handlers::ServiceRegistry& services,
                                const auth::Middleware& auth, jobs::Registry& jobs) {
  auto scoped = std::make_shared<http::Router>();
  auto authenticated = std::make_shared<http::Router>();
  auto table = Table(modules, services);
  auto document = std::make_shared<const std::string>(handlers::OpenAPIDocument(table));
  auto root = std::make_shared<http::Router>();
  for (const auto& route : table.all()) {
    const RouteInfo& info = route.info;
    if (info.confirms_membership && (info.scope != Scope::kTenant || info.permission)) {
      return core::Fail(core::ErrorKind::kInvalid,
                        Pattern(info) +
                            ": only a tenant route without a permission confirms "
                            "the membership itself");
    }
  }
  auto tenants = services.Get<services::TenantService>();
  auto idempotency = services.Get<services::IdempotencyService>();
  auth::TenantResolver resolver(tenants, Matching(table.all(), &RouteInfo::confirms_membership));
  for (auto& route : table.all()) {
    if (route.info.scope == Scope::kPublic) {
      if (route.info.path == kDocumentPath) {
        route.handler = [document](http::Request&, http::ResponseWriter& w) {
          w.Header().Set("Content-Type", "application/json");
          w.WriteHeader(200);
          w.Write(*document);
        };
      }
      root->Handle(Pattern(route.info), std::move(route.handler));
      continue;
    }
    // The query is read once for every route before its handler: no parameter holding
    // U+0000 or invalid UTF-8 is cut short or sent to the database.
    // A route that confirms the membership itself refuses a non-member before the query.
    std::shared_ptr<core::TenantLookup> confirm;
    if (route.info.confirms_membership) confirm = tenants;
    http::Handler handler = [inner = std::move(route.handler), confirm](http::Request& r,
                                                                        http::ResponseWriter& w) {
      if (confirm && r.MalformedQueryParameter() &&
          !handlers::ConfirmMembershipNow(r, w, *confirm)) {
        return;
      }
      if (handlers::RejectMalformedQuery(r, w)) return;
      inner(r, w);
    };
    if (route.doc.versioned) handler = handlers::WithVersions(std::move(handler));
    // Behind the permission gate: a refused request claims no key.
    if (idempotency && handlers::TakesIdempotencyKey(route)) {
      handler = handlers::WithIdempotency(
          idempotency, route.info.streams_body,
          handlers::IdempotencyLease(route.info, services.config().request_timeout),
          std::move(handler));
    }
    if (route.info.permission) handler = auth::RequirePermission(*route.info.permission, handler);
    auto& target = route.info.scope == Scope::kAuthOnly ? authenticated : scoped;
    target->Handle(Pattern(route.info), std::move(handler));
  }
  authenticated->Handle(
      "/api/", resolver.Resolve(
                   [scoped](http::Request& r, http::ResponseWriter& w) { scoped->Serve(r, w); }));

  root->Handle("/api/",
               auth.RequireAuth([authenticated](http::Request& r, http::ResponseWriter& w) {
                 authenticated->Serve(r, w);
               }));
  if (services.config().test_control) {
    auto tenant_client = services.Get<handlers::TenantClient>();
    handlers::RegisterTestControl(*root, services.config(), jobs,
                                  tenant_client ? tenant_client->client : nullptr);
  }
  for (const auto& rt : {scoped, authenticated, root}) {
    if (rt->error()) return core::Fail(*rt->error());
  }

  http::Handler chain = [root](http::Request& r, http::ResponseWriter& w) { root->Serve(r, w); };
  return middleware::CORS(services.config().frontend_origin,
                          middleware::SecurityHeaders(RequestLogger(std::move(chain))));
}

}  // namespace router
