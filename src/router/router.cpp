#include "router/router.hpp"

#include "auth/tenant_resolver.hpp"
#include "handlers/appointment_handler.hpp"
#include "handlers/audit_log_handler.hpp"
#include "handlers/calculate.hpp"
#include "handlers/case_assignment_handler.hpp"
#include "handlers/case_event_handler.hpp"
#include "handlers/case_handler.hpp"
#include "handlers/deadline_handlers.hpp"
#include "handlers/deadline_rules.hpp"
#include "handlers/determine.hpp"
#include "handlers/note_handler.hpp"
#include "handlers/party_handler.hpp"
#include "handlers/tenant_handler.hpp"
#include "handlers/test_control.hpp"
#include "http/router.hpp"
#include "middleware/security.hpp"
#include "services/appointment_service.hpp"
#include "services/audit_service.hpp"
#include "services/case_assignment_service.hpp"
#include "services/case_service.hpp"
#include "services/deadline_calculator.hpp"
#include "services/deadline_rule_service.hpp"
#include "services/deadline_service.hpp"
#include "services/determine_service.hpp"
#include "services/holidays.hpp"
#include "services/note_service.hpp"
#include "services/party_service.hpp"
#include "services/settings.hpp"
#include "services/tenant_service.hpp"

namespace router {
namespace {

using auth::Permission;

// The handler records New builds; all empty when only the table is wanted.
struct Handlers {
  std::shared_ptr<handlers::TenantHandler> tenant;
  std::shared_ptr<handlers::AuditLogHandler> audit_log;
  std::shared_ptr<handlers::DeadlineHandlers> deadlines;
  std::shared_ptr<handlers::CaseHandler> cases;
  std::shared_ptr<handlers::PartyHandler> parties;
  std::shared_ptr<handlers::CaseEventHandler> case_event;
  std::shared_ptr<handlers::NoteHandler> note;
  std::shared_ptr<handlers::CaseAssignmentHandler> case_assignment;
  std::shared_ptr<handlers::AppointmentHandler> appointment;
  std::shared_ptr<handlers::CalculateHandlers> calculate;
  std::shared_ptr<handlers::DeadlineRuleHandlers> deadline_rules;
  std::shared_ptr<handlers::DetermineHandlers> determine;
};

struct Route {
  RouteInfo info;
  http::Handler handler;
};

template <class H>
http::Handler Bind(const std::shared_ptr<H>& h,
                   void (H::*method)(http::Request&, http::ResponseWriter&)) {
  return [h, method](http::Request& r, http::ResponseWriter& w) { (h.get()->*method)(r, w); };
}

// The one route table: the matrices of the tests and the registration read it alike.
std::vector<Route> Table(const Handlers& h) {
  using handlers::AppointmentHandler;
  using handlers::AuditLogHandler;
  using handlers::CalculateHandlers;
  using handlers::CaseAssignmentHandler;
  using handlers::CaseEventHandler;
  using handlers::CaseHandler;
  using handlers::DeadlineHandlers;
  using handlers::DeadlineRuleHandlers;
  using handlers::DetermineHandlers;
  using handlers::NoteHandler;
  using handlers::PartyHandler;
  using handlers::TenantHandler;
  constexpr auto kAuth = Scope::kAuthOnly;
  constexpr auto kTen = Scope::kTenant;
  const std::optional<Permission> none;
  return {
      {{"POST", "/api/tenants/auto-assign", kAuth, none},
       Bind(h.tenant, &TenantHandler::AutoAssign)},
      {{"POST", "/api/tenants", kAuth, none}, Bind(h.tenant, &TenantHandler::CreateTenant)},
      {{"GET", "/api/tenants", kAuth, none}, Bind(h.tenant, &TenantHandler::ListTenants)},
      {{"GET", "/api/tenants/{id}", kAuth, none}, Bind(h.tenant, &TenantHandler::GetTenant)},
      {{"PUT", "/api/tenants/{id}/settings", kAuth, none},
       Bind(h.tenant, &TenantHandler::UpdateSettings)},
      {{"POST", "/api/tenants/{id}/invite", kAuth, none},
       Bind(h.tenant, &TenantHandler::InviteUser)},
      {{"DELETE", "/api/tenants/{id}/members/{uid}", kAuth, none},
       Bind(h.tenant, &TenantHandler::RemoveMember)},
      {{"GET", "/api/tenants/{id}/members", kAuth, none},
       Bind(h.tenant, &TenantHandler::ListMembers)},
      {{"PUT", "/api/tenants/{id}/members/{uid}/role", kAuth, none},
       Bind(h.tenant, &TenantHandler::UpdateMemberRole)},
      {{"GET", "/api/me", kTen, none}, Bind(h.tenant, &TenantHandler::GetMe)},
      {{"GET", "/api/cases", kTen, none}, Bind(h.cases, &CaseHandler::List)},
      {{"POST", "/api/cases", kTen, Permission::kCreateCase}, Bind(h.cases, &CaseHandler::Create)},
      {{"GET", "/api/cases/{id}", kTen, none}, Bind(h.cases, &CaseHandler::Get)},
      {{"PUT", "/api/cases/{id}", kTen, none}, Bind(h.cases, &CaseHandler::Update)},
      {{"DELETE", "/api/cases/{id}", kTen, Permission::kCreateCase},
       Bind(h.cases, &CaseHandler::Delete)},
      {{"GET", "/api/cases/{id}/parties", kTen, none}, Bind(h.parties, &PartyHandler::List)},
      {{"POST", "/api/cases/{id}/parties", kTen, none}, Bind(h.parties, &PartyHandler::Create)},
      {{"PUT", "/api/parties/{partyId}", kTen, none}, Bind(h.parties, &PartyHandler::Update)},
      {{"DELETE", "/api/parties/{partyId}", kTen, none}, Bind(h.parties, &PartyHandler::Delete)},
      {{"GET", "/api/case-events/{id}", kTen, none}, Bind(h.case_event, &CaseEventHandler::Get)},
      {{"GET", "/api/notes", kTen, none}, Bind(h.note, &NoteHandler::List)},
      {{"POST", "/api/notes", kTen, none}, Bind(h.note, &NoteHandler::Create)},
      {{"PUT", "/api/notes/{id}", kTen, none}, Bind(h.note, &NoteHandler::Update)},
      {{"DELETE", "/api/notes/{id}", kTen, none}, Bind(h.note, &NoteHandler::Delete)},
      {{"GET", "/api/cases/{id}/assignments", kTen, none},
       Bind(h.case_assignment, &CaseAssignmentHandler::List)},
      {{"POST", "/api/cases/{id}/assignments", kTen, Permission::kManageTeam},
       Bind(h.case_assignment, &CaseAssignmentHandler::Assign)},
      {{"DELETE", "/api/cases/{id}/assignments/{uid}", kTen, Permission::kManageTeam},
       Bind(h.case_assignment, &CaseAssignmentHandler::Unassign)},
      {{"GET", "/api/deadlines", kTen, none}, Bind(h.deadlines, &DeadlineHandlers::ListAll)},
      {{"GET", "/api/deadlines/{deadlineID}", kTen, none},
       Bind(h.deadlines, &DeadlineHandlers::Get)},
      {{"GET", "/api/cases/{caseID}/deadlines", kTen, none},
       Bind(h.deadlines, &DeadlineHandlers::ListForCase)},
      {{"POST", "/api/cases/{caseID}/deadlines", kTen, Permission::kManageDeadlines},
       Bind(h.deadlines, &DeadlineHandlers::Create)},
      {{"PUT", "/api/deadlines/{deadlineID}", kTen, Permission::kManageDeadlines},
       Bind(h.deadlines, &DeadlineHandlers::Update)},
      {{"PATCH", "/api/deadlines/{deadlineID}/complete", kTen, Permission::kManageDeadlines},
       Bind(h.deadlines, &DeadlineHandlers::Complete)},
      {{"DELETE", "/api/deadlines/{deadlineID}", kTen, Permission::kManageDeadlines},
       Bind(h.deadlines, &DeadlineHandlers::Delete)},
      {{"POST", "/api/deadlines/calculate", kTen, none},
       Bind(h.calculate, &CalculateHandlers::Calculate)},
      {{"GET", "/api/deadline-rules", kTen, none},
       Bind(h.deadline_rules, &DeadlineRuleHandlers::List)},
      {{"GET", "/api/deadline-rules/{type}", kTen, none},
       Bind(h.deadline_rules, &DeadlineRuleHandlers::GetRuleTree)},
      {{"GET", "/api/proceeding-types", kTen, none},
       Bind(h.deadline_rules, &DeadlineRuleHandlers::ListProceedingTypes)},
      {{"GET", "/api/proceeding-types/{code}/timeline", kTen, none},
       Bind(h.determine, &DetermineHandlers::GetTimeline)},
      {{"POST", "/api/deadlines/determine", kTen, none},
       Bind(h.determine, &DetermineHandlers::Determine)},
      {{"POST", "/api/cases/{caseID}/deadlines/batch", kTen, Permission::kManageDeadlines},
       Bind(h.determine, &DetermineHandlers::BatchCreate)},
      {{"GET", "/api/appointments", kTen, none}, Bind(h.appointment, &AppointmentHandler::List)},
      {{"GET", "/api/appointments/{id}", kTen, none},
       Bind(h.appointment, &AppointmentHandler::Get)},
      {{"POST", "/api/appointments", kTen, Permission::kManageAppointments},
       Bind(h.appointment, &AppointmentHandler::Create)},
      {{"PUT", "/api/appointments/{id}", kTen, Permission::kManageAppointments},
       Bind(h.appointment, &AppointmentHandler::Update)},
      {{"DELETE", "/api/appointments/{id}", kTen, Permission::kManageAppointments},
       Bind(h.appointment, &AppointmentHandler::Delete)},
      {{"GET", "/api/audit-log", kTen, Permission::kViewAuditLog},
       Bind(h.audit_log, &AuditLogHandler::List)},
  };
}

std::string Pattern(const RouteInfo& r) {
  std::string p(r.method);
  p += ' ';
  p += r.path;
  return p;
}

}  // namespace

std::vector<RouteInfo> Routes(const core::Config&) {
  std::vector<RouteInfo> out{{"GET", "/health", Scope::kPublic, std::nullopt}};
  for (auto& r : Table(Handlers{})) out.push_back(r.info);
  return out;
}

core::Result<http::Handler> New(std::shared_ptr<db::Pool> pool, const auth::Middleware& auth,
                                const core::Config& config, jobs::Registry& jobs) {
  auto cipher = services::SettingsCipher::FromHexKey(config.settings_encryption_key);
  if (!cipher) return core::Fail(cipher.error());

  auto audit = std::make_shared<services::AuditService>(pool);
  auto tenants = std::make_shared<services::TenantService>(pool, audit, *cipher);
  auto cases = std::make_shared<services::CaseService>(pool, audit);
  auto parties = std::make_shared<services::PartyService>(pool, audit);
  auto deadlines = std::make_shared<services::DeadlineService>(pool, audit);
  auto notes = std::make_shared<services::NoteService>(pool, audit);
  auto assignments = std::make_shared<services::CaseAssignmentService>(pool);
  auto appointments = std::make_shared<services::AppointmentService>(pool, audit);

  Handlers h;
  h.tenant = std::make_shared<handlers::TenantHandler>(tenants);
  h.audit_log = std::make_shared<handlers::AuditLogHandler>(audit);
  h.deadlines = std::make_shared<handlers::DeadlineHandlers>(deadlines);
  h.cases = std::make_shared<handlers::CaseHandler>(cases);
  h.parties = std::make_shared<handlers::PartyHandler>(parties);
  h.case_event = std::make_shared<handlers::CaseEventHandler>(pool);
  h.note = std::make_shared<handlers::NoteHandler>(notes);
  h.case_assignment = std::make_shared<handlers::CaseAssignmentHandler>(assignments);
  h.appointment = std::make_shared<handlers::AppointmentHandler>(appointments);

  // One holiday calendar (and its cache of years) for the whole process.
  auto holidays = std::make_shared<services::HolidayService>(pool);
  auto calculator = std::make_shared<services::DeadlineCalculator>(holidays);
  auto rules = std::make_shared<services::DeadlineRuleService>(pool);
  auto determine = std::make_shared<services::DetermineService>(rules, calculator);
  h.calculate = std::make_shared<handlers::CalculateHandlers>(calculator, rules);
  h.deadline_rules = std::make_shared<handlers::DeadlineRuleHandlers>(rules);
  h.determine = std::make_shared<handlers::DetermineHandlers>(determine, deadlines);

  auto scoped = std::make_shared<http::Router>();
  auto authenticated = std::make_shared<http::Router>();
  for (auto& route : Table(h)) {
    http::Handler handler = std::move(route.handler);
    if (route.info.permission) handler = auth::RequirePermission(*route.info.permission, handler);
    auto& target = route.info.scope == Scope::kAuthOnly ? authenticated : scoped;
    target->Handle(Pattern(route.info), std::move(handler));
  }
  auth::TenantResolver resolver(tenants);
  authenticated->Handle(
      "/api/", resolver.Resolve(
                   [scoped](http::Request& r, http::ResponseWriter& w) { scoped->Serve(r, w); }));

  auto root = std::make_shared<http::Router>();
  root->Handle("GET /health", HandleHealth(pool));
  root->Handle("/api/",
               auth.RequireAuth([authenticated](http::Request& r, http::ResponseWriter& w) {
                 authenticated->Serve(r, w);
               }));
  // Outbound calls to addresses that tenants configure go through the guarded client.
  auto tenant_client = clients::NewCurlClient(
      {.guard_addresses = true, .allow_private = config.outbound_allow_private});
  if (config.test_control) handlers::RegisterTestControl(*root, config, jobs, tenant_client);
  for (const auto& rt : {scoped, authenticated, root}) {
    if (rt->error()) return core::Fail(*rt->error());
  }

  http::Handler chain = [root](http::Request& r, http::ResponseWriter& w) { root->Serve(r, w); };
  return middleware::CORS(config.frontend_origin,
                          middleware::SecurityHeaders(RequestLogger(std::move(chain))));
}

}  // namespace router
