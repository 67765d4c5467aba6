#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/permissions.hpp"
#include "clients/http_client.hpp"
#include "core/config.hpp"
#include "db/db.hpp"
#include "handlers/api_doc.hpp"
#include "handlers/helpers.hpp"
#include "http/http.hpp"
#include "jobs/caldav_sync.hpp"
#include "middleware/rate_limit.hpp"
#include "services/ai_service.hpp"
#include "services/appointment_service.hpp"
#include "services/audit_service.hpp"
#include "services/billing_rate_service.hpp"
#include "services/caldav_service.hpp"
#include "services/case_assignment_service.hpp"
#include "services/case_service.hpp"
#include "services/dashboard_service.hpp"
#include "services/deadline_calculator.hpp"
#include "services/deadline_rule_service.hpp"
#include "services/deadline_service.hpp"
#include "services/determine_service.hpp"
#include "services/document_service.hpp"
#include "services/invoice_service.hpp"
#include "services/note_service.hpp"
#include "services/notification_service.hpp"
#include "services/party_service.hpp"
#include "services/reporting_service.hpp"
#include "services/template_service.hpp"
#include "services/tenant_service.hpp"
#include "services/time_entry_service.hpp"
#include "services/xrechnung_service.hpp"

// What a module (one resource's handlers) is given to add its routes: the services, built
// once by the composition root, and the route table that the router serves.
namespace handlers {

// Where a route sits in the chain.
enum class Scope {
  kPublic,    // no token
  kAuthOnly,  // token, no tenant resolution
  kTenant,    // token and resolved tenant
};

struct RouteInfo {
  std::string_view method;
  std::string_view path;
  Scope scope;
  std::optional<auth::Permission> permission = std::nullopt;  // the gate in front of the handler
  // The handler reads the body as it arrives (uploads) instead of the loop buffering it.
  bool streams_body = false;
  // The handler confirms the caller's membership of the tenant asked for (X-Tenant-ID) in
  // its own first round trip, with its reads (core::UnconfirmedTenantFromContext). Only for
  // tenant routes without a permission, whose gate would need the role first.
  bool confirms_membership = false;
};

struct Route {
  RouteInfo info;
  http::Handler handler;
  RouteDoc doc;  // what the API description says of it
};

// Every service of the process. All null when only the route table is wanted: modules then
// build their handlers over null services, which are never called.
struct Services {
  core::Config config;
  std::shared_ptr<db::Pool> pool;
  std::shared_ptr<services::AuditService> audit;
  std::shared_ptr<services::TenantService> tenants;
  std::shared_ptr<services::CaseService> cases;
  std::shared_ptr<services::PartyService> parties;
  std::shared_ptr<services::NoteService> notes;
  std::shared_ptr<services::CaseAssignmentService> assignments;
  std::shared_ptr<services::DeadlineService> deadlines;
  std::shared_ptr<services::AppointmentService> appointments;
  std::shared_ptr<services::DeadlineCalculator> calculator;
  std::shared_ptr<services::DeadlineRuleService> rules;
  std::shared_ptr<services::DetermineService> determine;
  std::shared_ptr<services::TemplateService> templates;
  std::shared_ptr<services::DashboardService> dashboard;
  std::shared_ptr<services::ReportingService> reporting;
  std::shared_ptr<services::BillingRateService> billing_rates;
  std::shared_ptr<services::TimeEntryService> time_entries;
  std::shared_ptr<services::InvoiceService> invoices;
  std::shared_ptr<services::NotificationService> notifications;
  std::shared_ptr<services::DocumentService> documents;
  std::shared_ptr<services::XRechnungService> xrechnung;
  // Outbound calls to addresses that tenants configure go through this guarded client.
  std::shared_ptr<clients::HttpClient> tenant_client;
  // AI assistance and the one limiter of its routes; null without a Messages API key.
  std::shared_ptr<services::AIService> ai;
  std::shared_ptr<middleware::TokenBucket> ai_limiter;
  // Calendar synchronisation: the service and the runner of its syncs (loop and manual).
  std::shared_ptr<services::CalDAVService> caldav;
  std::shared_ptr<jobs::CalDAVSync> caldav_sync;
};

// The one route table, filled by the modules in turn.
class Routes {
 public:
  // Adds a route; its description is filled in on the answer:
  //   routes.Add(...).Summary("...").Answer<models::Case>(200, "the case");
  RouteDoc& Add(RouteInfo info, http::Handler handler) {
    routes_.push_back(Route{info, std::move(handler), {}});
    return routes_.back().doc;
  }
  // A route answered by a method of a handler object that the module's routes share.
  template <class H>
  RouteDoc& Add(RouteInfo info, std::shared_ptr<H> h,
                void (H::*method)(http::Request&, http::ResponseWriter&)) {
    return Add(info, [h = std::move(h), method](http::Request& r, http::ResponseWriter& w) {
      (h.get()->*method)(r, w);
    });
  }
  // A route answered by a method that is given what the route's scope implies (Call) and
  // returns its failure, which Serve answers.
  template <class H>
  RouteDoc& Add(RouteInfo info, std::shared_ptr<H> h, core::Status (H::*method)(Call&)) {
    return Add(info, Serve(info.scope == Scope::kTenant, info.confirms_membership, info.path,
                           [h = std::move(h), method](Call& c) { return (h.get()->*method)(c); }));
  }

  const std::vector<Route>& all() const { return routes_; }
  std::vector<Route>& all() { return routes_; }

 private:
  std::vector<Route> routes_;
};

// A module's one entry point: adds its routes to the table.
using Register = void (*)(Routes& routes, const Services& services);

}  // namespace handlers
