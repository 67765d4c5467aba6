#include "handlers/dashboard_handler.hpp"

#include "handlers/helpers.hpp"
#include "handlers/module.hpp"

namespace handlers {

void DashboardHandler::Get(http::Request& r, http::ResponseWriter& w) {
  auto tenant = RequireTenant(r, w, 403);
  if (!tenant) return;
  auto data = svc_->Get(r.ctx, *tenant);
  if (!data) return InternalError(w, "failed to load dashboard", data.error());
  WriteJSON(w, 200, *data);
}

void DashboardHandler::Register(Routes& routes, const Services& s) {
  auto h = std::make_shared<DashboardHandler>(s.dashboard);
  routes.Add({"GET", "/api/dashboard", Scope::kTenant}, h, &DashboardHandler::Get)
      .Summary("The tenant's figures at a glance: deadlines by urgency, cases, upcoming items")
      .Answer<models::DashboardData>(200, "the dashboard");
}

}  // namespace handlers
