#include "handlers/dashboard_handler.hpp"

#include "handlers/helpers.hpp"
#include "handlers/module.hpp"

namespace handlers {

core::Status DashboardHandler::Get(Call& c) {
  auto data = svc_->Get(c.r.ctx, c.tenant);
  if (!data) return InternalError("failed to load dashboard", data.error());
  WriteJSON(c.w, 200, *data);
  return {};
}

void DashboardHandler::Provide(ServiceRegistry& s) {
  s.Provide<services::DashboardService, db::Pool>();
}

void DashboardHandler::Register(Routes& routes, const ServiceRegistry& s) {
  routes.Tag("dashboard", "The tenant's figures at a glance");
  auto h = std::make_shared<DashboardHandler>(s.Get<services::DashboardService>());
  routes.Add({"GET", "/api/dashboard", Scope::kTenant}, h, &DashboardHandler::Get)
      .Id("getDashboard")
      .Description(
          "Deadlines by urgency, case counts, the week's appointments and recent activity of the "
          "tenant, in one answer.")
      .Summary("The tenant's figures at a glance: deadlines by urgency, cases, upcoming items")
      .Answer<models::DashboardData>(200, "the dashboard");
}

}  // namespace handlers
