#include "router/router.hpp"

#include <string>

#include "auth/tenant_resolver.hpp"
#include "handlers/appointment_handler.hpp"
#include "handlers/audit_log_handler.hpp"
#include "handlers/billing_rate_handler.hpp"
#include "handlers/calculate.hpp"
#include "handlers/case_assignment_handler.hpp"
#include "handlers/case_event_handler.hpp"
#include "handlers/case_handler.hpp"
#include "handlers/deadline_handlers.hpp"
#include "handlers/deadline_rules.hpp"
#include "handlers/determine.hpp"
#include "handlers/helpers.hpp"
#include "handlers/invoice_handler.hpp"
#include "handlers/note_handler.hpp"
#include "handlers/party_handler.hpp"
#include "handlers/tenant_handler.hpp"
#include "handlers/test_control.hpp"
#include "handlers/time_entry_handler.hpp"
#include "handlers/xrechnung_handler.hpp"
#include "http/route_match.hpp"
#include "middleware/security.hpp"

namespace router {
namespace {

// Every module, in table order: a new resource adds its line here.
constexpr handlers::Register kModules[] = {
    &handlers::TenantHandler::Register,        &handlers::CaseHandler::Register,
    &handlers::PartyHandler::Register,         &handlers::CaseEventHandler::Register,
    &handlers::NoteHandler::Register,          &handlers::CaseAssignmentHandler::Register,
    &handlers::DeadlineHandlers::Register,     &handlers::CalculateHandlers::Register,
    &handlers::DeadlineRuleHandlers::Register, &handlers::DetermineHandlers::Register,
    &handlers::AppointmentHandler::Register,   &handlers::AuditLogHandler::Register,
    &handlers::BillingRateHandler::Register,   &handlers::TimeEntryHandler::Register,
    &handlers::InvoiceHandler::Register,       &handlers::XRechnungHandler::Register,
};

// The one route table: the matrices of the tests and New read it alike.
handlers::Routes Table(const handlers::Services& services) {
  handlers::Routes routes;
  for (auto add : kModules) add(routes, services);
  return routes;
}

std::string Pattern(const RouteInfo& r) {
  std::string p(r.method);
  p += ' ';
  p += r.path;
  return p;
}

}  // namespace

std::vector<RouteInfo> Routes(const core::Config& config) {
  handlers::Services none;
  none.config = config;
  std::vector<RouteInfo> out{{"GET", "/health", Scope::kPublic}};
  const auto table = Table(none);
  for (const auto& r : table.all()) out.push_back(r.info);
  return out;
}

core::Result<http::Handler> New(const handlers::Services& services, const auth::Middleware& auth,
                                jobs::Registry& jobs) {
  auto scoped = std::make_shared<http::Router>();
  auto authenticated = std::make_shared<http::Router>();
  auto table = Table(services);
  for (auto& route : table.all()) {
    // The query is read once for every route before its handler: no parameter holding
    // U+0000 or invalid UTF-8 is cut short or sent to the database.
    http::Handler handler = [inner = std::move(route.handler)](http::Request& r,
                                                               http::ResponseWriter& w) {
      if (handlers::RejectMalformedQuery(r, w)) return;
      inner(r, w);
    };
    if (route.info.permission) handler = auth::RequirePermission(*route.info.permission, handler);
    auto& target = route.info.scope == Scope::kAuthOnly ? authenticated : scoped;
    target->Handle(Pattern(route.info), std::move(handler));
  }
  auth::TenantResolver resolver(services.tenants);
  authenticated->Handle(
      "/api/", resolver.Resolve(
                   [scoped](http::Request& r, http::ResponseWriter& w) { scoped->Serve(r, w); }));

  auto root = std::make_shared<http::Router>();
  root->Handle("GET /health", HandleHealth(services.pool));
  root->Handle("/api/",
               auth.RequireAuth([authenticated](http::Request& r, http::ResponseWriter& w) {
                 authenticated->Serve(r, w);
               }));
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
