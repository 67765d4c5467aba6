#include "handlers/caldav_handler.hpp"

#include "core/context.hpp"
#include "handlers/helpers.hpp"
#include "handlers/module.hpp"
#include "jobs/registry.hpp"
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

}  // namespace

core::Status CalDAVHandler::TriggerSync(Call& c) {
  auto config = svc_->LoadTenantConfig(c.tenant);
  if (!config) {
    // The database's own failures are the server's; everything else means no usable setup.
    auto kind = config.error().kind();
    if (kind == core::ErrorKind::kDatabase || kind == core::ErrorKind::kTimeout ||
        kind == core::ErrorKind::kUnavailable) {
      return InternalError("failed to load CalDAV configuration", config.error());
    }
    return Invalid("CalDAV not configured for this tenant");
  }
  auto outcome = sync_->SyncNow(c.tenant, *config);
  if (!outcome) {
    // A sync of the tenant already running.
    if (outcome.error().kind() == core::ErrorKind::kConflict) return core::Fail(outcome.error());
    return InternalError("failed to sync CalDAV", outcome.error());
  }
  WriteJSON(c.w, 200,
            SyncAnswer{outcome->error ? "completed_with_errors" : "ok", *outcome->status});
  return {};
}

core::Status CalDAVHandler::GetStatus(Call& c) {
  auto status = svc_->GetStatus(c.tenant);
  if (!status) return InternalError("failed to load CalDAV sync status", status.error());
  if (*status) {
    WriteJSON(c.w, 200, **status);
    return {};
  }
  WriteJSON(
      c.w, 200,
      core::json::Value(core::json::Object{{"last_sync_at", nullptr}, {"status", "no_sync_yet"}}));
  return {};
}

void CalDAVHandler::Provide(ServiceRegistry& s) {
  s.Provide<services::CalDAVService>(
      [uid_host = s.config().caldav_uid_host](std::shared_ptr<db::Pool> pool,
                                              std::shared_ptr<TenantClient> client,
                                              std::shared_ptr<services::SettingsCipher> cipher) {
        return std::make_shared<services::CalDAVService>(std::move(pool), client->client, *cipher,
                                                         uid_host);
      });
  s.Provide<jobs::CalDAVSync, services::CalDAVService>();
}

void CalDAVHandler::AddJobs(jobs::Registry& jobs, const ServiceRegistry& s) {
  auto sync = s.Get<jobs::CalDAVSync>();
  jobs.Add(sync->task());
  // Beyond its loop, Stop ends the syncs still running.
  jobs.AddHooks([sync] { sync->Start(); }, [sync] { sync->Stop(); });
}

void CalDAVHandler::Register(Routes& routes, const ServiceRegistry& s) {
  routes.Tag("calendar", "Synchronisation with the firm's CalDAV calendar");
  auto h =
      std::make_shared<CalDAVHandler>(s.Get<services::CalDAVService>(), s.Get<jobs::CalDAVSync>());
  // A manual sync waits on the tenant's server: behind the bulkhead of its class.
  auto bulkhead = std::make_shared<middleware::Bulkhead>("caldav", s.config().bulkhead_caldav);
  routes
      .Add({"POST", "/api/caldav/sync", Scope::kTenant, auth::Permission::kManageSettings},
           bulkhead->Wrap(Serve(true, false, {}, [h](Call& c) { return h->TriggerSync(c); })))
      .Id("syncCalendar")
      .Description(
          "Runs the tenant's calendar synchronisation now: deadlines and appointments are written "
          "to the configured CalDAV calendar and changes made there are read back.")
      .Summary("Synchronise the tenant's deadlines and appointments with its calendar server now")
      .Answer<SyncAnswer>(200, "the sync ran; status ok or completed_with_errors")
      .Errors({{400, "CalDAV not configured for this tenant"},
               {409, "a sync of this tenant is already running"},
               {503, "too many manual syncs in flight"}});
  routes.Add({"GET", "/api/caldav/status", Scope::kTenant}, h, &CalDAVHandler::GetStatus)
      .Id("getCalendarSyncStatus")
      .Description(
          "When the tenant's calendar was last synchronised, with what outcome, and when the next "
          "sync is due.")
      .Summary("The outcome of the tenant's last calendar sync")
      .Answer<services::SyncStatus>(200, "the last sync")
      .AnswerRaw(200, "no sync yet",
                 R"({"type":"object","properties":{"last_sync_at":{"type":"null"},)"
                 R"("status":{"const":"no_sync_yet"}},"required":["last_sync_at","status"],)"
                 R"("additionalProperties":false})");
}

}  // namespace handlers
