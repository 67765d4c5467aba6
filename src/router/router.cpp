#include "router/router.hpp"

#include <string>

#include "auth/tenant_resolver.hpp"
#include "handlers/ai_handler.hpp"
#include "handlers/appointment_handler.hpp"
#include "handlers/audit_log_handler.hpp"
#include "handlers/billing_rate_handler.hpp"
#include "handlers/calculate.hpp"
#include "handlers/caldav_handler.hpp"
#include "handlers/case_assignment_handler.hpp"
#include "handlers/case_event_handler.hpp"
#include "handlers/case_handler.hpp"
#include "handlers/dashboard_handler.hpp"
#include "handlers/deadline_handlers.hpp"
#include "handlers/deadline_rules.hpp"
#include "handlers/determine.hpp"
#include "handlers/document_handler.hpp"
#include "handlers/helpers.hpp"
#include "handlers/invoice_handler.hpp"
#include "handlers/note_handler.hpp"
#include "handlers/notification_handler.hpp"
#include "handlers/openapi.hpp"
#include "handlers/party_handler.hpp"
#include "handlers/report_handler.hpp"
#include "handlers/template_handler.hpp"
#include "handlers/tenant_handler.hpp"
#include "handlers/test_control.hpp"
#include "handlers/time_entry_handler.hpp"
#include "handlers/xrechnung_handler.hpp"
#include "http/route_match.hpp"
#include "middleware/security.hpp"

namespace router {
namespace {

// Every module, in table order: a new resource adds its line here.
// clang-format off
constexpr handlers::Register kModules[] = {
    &handlers::TenantHandler::Register,
    &handlers::CaseHandler::Register,
    &handlers::PartyHandler::Register,
    &handlers::CaseEventHandler::Register,
    &handlers::NoteHandler::Register,
    &handlers::CaseAssignmentHandler::Register,
    &handlers::DeadlineHandlers::Register,
    &handlers::CalculateHandlers::Register,
    &handlers::DeadlineRuleHandlers::Register,
    &handlers::DetermineHandlers::Register,
    &handlers::AppointmentHandler::Register,
    &handlers::AuditLogHandler::Register,
    &handlers::TemplateHandler::Register,
    &handlers::DashboardHandler::Register,
    &handlers::ReportHandler::Register,
    &handlers::BillingRateHandler::Register,
    &handlers::TimeEntryHandler::Register,
    &handlers::InvoiceHandler::Register,
    &handlers::AIHandler::Register,
    &handlers::CalDAVHandler::Register,
    &handlers::NotificationHandler::Register,
    &handlers::DocumentHandler::Register,
    &handlers::XRechnungHandler::Register,
};
// clang-format on

constexpr std::string_view kDocumentPath = "/api/openapi.json";

// The routes the router serves itself, ahead of the modules'.
void AddOwnRoutes(handlers::Routes& routes, const handlers::Services& services) {
  routes.Add({"GET", "/health", Scope::kPublic}, HandleHealth(services.pool))
      .Summary("Health check: pings the database")
      .AnswerConst(200, "the database answers", "status", R"("ok")")
      .PlainText(503, "the database does not answer: {\"status\":\"error\"} as plain text");
  routes.Add({"GET", kDocumentPath, Scope::kPublic}, nullptr)
      .Summary("This description of the API (OpenAPI 3.1), without a token")
      .AnswerRaw(200, "the OpenAPI document", R"({"type":"object"})");
}

// The one route table: the matrices of the tests and New read it alike.
handlers::Routes Table(const handlers::Services& services) {
  handlers::Routes routes;
  AddOwnRoutes(routes, services);
  for (auto add : kModules) add(routes, services);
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

// Whether a request (method, raw path) goes to one of the routes whose flag is set.
template <class Infos>
std::function<bool(std::string_view, std::string_view)> Matching(const Infos& routes,
                                                                 bool RouteInfo::*flag) {
  auto matcher = std::make_shared<http::Router>();
  for (const auto& r : routes) {
    const RouteInfo& info = InfoOf(r);
    if (info.*flag) matcher->Handle(Pattern(info), [](http::Request&, http::ResponseWriter&) {});
  }
  return [matcher](std::string_view method, std::string_view raw_path) {
    return matcher->Find(method, raw_path).outcome == http::Router::Outcome::kFound;
  };
}

}  // namespace

std::vector<RouteInfo> Routes(const core::Config& config) {
  handlers::Services none;
  none.config = config;
  std::vector<RouteInfo> out;
  const auto table = Table(none);
  for (const auto& r : table.all()) out.push_back(r.info);
  return out;
}

std::string OpenAPIDocument(const core::Config& config) {
  handlers::Services none;
  none.config = config;
  return handlers::OpenAPIDocument(Table(none).all());
}

std::function<bool(std::string_view, std::string_view)> StreamedBodies(const core::Config& config) {
  return Matching(Routes(config), &RouteInfo::streams_body);
}

std::function<bool(std::string_view, std::string_view, std::string_view)> RefusedUnread(
    const core::Config& config, const auth::Middleware& auth) {
  auto open = std::make_shared<http::Router>();
  auto known = std::make_shared<http::Router>();
  for (const auto& r : Routes(config)) {
    auto& target = r.scope == Scope::kPublic ? open : known;
    target->Handle(Pattern(r), [](http::Request&, http::ResponseWriter&) {});
  }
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

core::Result<http::Handler> New(const handlers::Services& services, const auth::Middleware& auth,
                                jobs::Registry& jobs) {
  auto scoped = std::make_shared<http::Router>();
  auto authenticated = std::make_shared<http::Router>();
  auto table = Table(services);
  auto document = std::make_shared<const std::string>(handlers::OpenAPIDocument(table.all()));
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
  auth::TenantResolver resolver(services.tenants,
                                Matching(table.all(), &RouteInfo::confirms_membership));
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
    if (route.info.confirms_membership) confirm = services.tenants;
    http::Handler handler = [inner = std::move(route.handler), confirm](http::Request& r,
                                                                        http::ResponseWriter& w) {
      if (confirm && r.MalformedQueryParameter() &&
          !handlers::ConfirmMembershipNow(r, w, *confirm)) {
        return;
      }
      if (handlers::RejectMalformedQuery(r, w)) return;
      inner(r, w);
    };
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
  if (services.ai_limiter) {
    // Buckets idle for 10 minutes are full again by then; dropping them bounds the table.
    jobs.Add(std::make_shared<jobs::PeriodicTask>(
        jobs::TaskOptions{.name = "ai_rate_limit_cleanup",
                          .period = std::chrono::minutes(5),
                          .bound = std::chrono::seconds(10),
                          .first_delay = std::chrono::minutes(5)},
        [limiter = services.ai_limiter](core::Clock::TimePoint now) -> core::Status {
          limiter->Cleanup(now);
          return {};
        }));
  }
  if (services.config.test_control) {
    handlers::RegisterTestControl(*root, services.config, jobs, services.tenant_client);
  }
  for (const auto& rt : {scoped, authenticated, root}) {
    if (rt->error()) return core::Fail(*rt->error());
  }

  http::Handler chain = [root](http::Request& r, http::ResponseWriter& w) { root->Serve(r, w); };
  return middleware::CORS(services.config.frontend_origin,
                          middleware::SecurityHeaders(RequestLogger(std::move(chain))));
}

}  // namespace router
