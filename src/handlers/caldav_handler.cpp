#include "handlers/caldav_handler.hpp"

#include "core/context.hpp"
#include "handlers/helpers.hpp"
#include "handlers/module.hpp"
#include "middleware/bulkhead.hpp"

namespace handlers {
namespace {

struct SyncAnswer {
  std::string status;
  services::SyncStatus sync;
  static constexpr auto Fields() {
    using T = SyncAnswer;
    return std::tuple{TARVO_FIELD(status), TARVO_FIELD(sync)};
  }
};

std::optional<core::Uuid> Tenant(const http::Request& r, http::ResponseWriter& w) {
  auto tenant = core::TenantFromContext(r.ctx);
  if (!tenant) WriteError(w, 401, "no tenant context");
  return tenant;
}

}  // namespace

void CalDAVHandler::TriggerSync(http::Request& r, http::ResponseWriter& w) {
  auto tenant = Tenant(r, w);
  if (!tenant) return;
  auto config = svc_->LoadTenantConfig(*tenant);
  if (!config) {
    // The database's own failures are the server's; everything else means no usable setup.
    auto kind = config.error().kind();
    if (kind == core::ErrorKind::kDatabase || kind == core::ErrorKind::kTimeout) {
      return InternalError(w, "failed to load CalDAV configuration", config.error());
    }
    return WriteError(w, 400, "CalDAV not configured for this tenant");
  }
  auto outcome = sync_->SyncNow(*tenant, *config);
  if (!outcome) {
    if (outcome.error().kind() == core::ErrorKind::kConflict) {
      return WriteError(w, 409, outcome.error().message());
    }
    return InternalError(w, "failed to sync CalDAV", outcome.error());
  }
  WriteJSON(w, 200, SyncAnswer{outcome->error ? "completed_with_errors" : "ok", *outcome->status});
}

void CalDAVHandler::GetStatus(http::Request& r, http::ResponseWriter& w) {
  auto tenant = Tenant(r, w);
  if (!tenant) return;
  if (auto status = svc_->GetStatus(*tenant)) return WriteJSON(w, 200, *status);
  WriteJSON(
      w, 200,
      core::json::Value(core::json::Object{{"last_sync_at", nullptr}, {"status", "no_sync_yet"}}));
}

void CalDAVHandler::Register(Routes& routes, const Services& s) {
  auto h = std::make_shared<CalDAVHandler>(s.caldav, s.caldav_sync);
  // A manual sync waits on the tenant's server: behind the bulkhead of its class.
  auto bulkhead = std::make_shared<middleware::Bulkhead>("caldav", s.config.bulkhead_caldav);
  routes
      .Add({"POST", "/api/caldav/sync", Scope::kTenant, auth::Permission::kManageSettings},
           bulkhead->Wrap([h](http::Request& r, http::ResponseWriter& w) { h->TriggerSync(r, w); }))
      .Summary("Synchronise the tenant's deadlines and appointments with its calendar server now")
      .Answer<SyncAnswer>(200, "the sync ran; status ok or completed_with_errors")
      .Errors({{400, "CalDAV not configured for this tenant"},
               {409, "a sync of this tenant is already running"},
               {503, "too many manual syncs in flight"}});
  routes.Add({"GET", "/api/caldav/status", Scope::kTenant}, h, &CalDAVHandler::GetStatus)
      .Summary("The outcome of the tenant's last calendar sync")
      .Answer<services::SyncStatus>(200, "the last sync")
      .AnswerRaw(200, "no sync yet",
                 R"({"type":"object","properties":{"last_sync_at":{"type":"null"},)"
                 R"("status":{"const":"no_sync_yet"}},"required":["last_sync_at","status"],)"
                 R"("additionalProperties":false})");
}

}  // namespace handlers
