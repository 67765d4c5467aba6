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
#include "http/http.hpp"
#include "services/appointment_service.hpp"
#include "services/audit_service.hpp"
#include "services/billing_rate_service.hpp"
#include "services/case_assignment_service.hpp"
#include "services/case_service.hpp"
#include "services/deadline_calculator.hpp"
#include "services/deadline_rule_service.hpp"
#include "services/deadline_service.hpp"
#include "services/determine_service.hpp"
#include "services/invoice_service.hpp"
#include "services/note_service.hpp"
#include "services/party_service.hpp"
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
};

struct Route {
  RouteInfo info;
  http::Handler handler;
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
  std::shared_ptr<services::BillingRateService> billing_rates;
  std::shared_ptr<services::TimeEntryService> time_entries;
  std::shared_ptr<services::InvoiceService> invoices;
  std::shared_ptr<services::XRechnungService> xrechnung;
  // Outbound calls to addresses that tenants configure go through this guarded client.
  std::shared_ptr<clients::HttpClient> tenant_client;
};

// The one route table, filled by the modules in turn.
class Routes {
 public:
  void Add(RouteInfo info, http::Handler handler) {
    routes_.push_back(Route{info, std::move(handler)});
  }
  // A route answered by a method of a handler object that the module's routes share.
  template <class H>
  void Add(RouteInfo info, std::shared_ptr<H> h,
           void (H::*method)(http::Request&, http::ResponseWriter&)) {
    Add(info, [h = std::move(h), method](http::Request& r, http::ResponseWriter& w) {
      (h.get()->*method)(r, w);
    });
  }

  const std::vector<Route>& all() const { return routes_; }
  std::vector<Route>& all() { return routes_; }

 private:
  std::vector<Route> routes_;
};

// A module's one entry point: adds its routes to the table.
using Register = void (*)(Routes& routes, const Services& services);

}  // namespace handlers
