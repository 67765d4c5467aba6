#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/http_client.hpp"
#include "clients/ical.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "db/db.hpp"
#include "models/appointment.hpp"
#include "models/deadline.hpp"
#include "services/settings.hpp"

namespace services {

// The "caldav" member of a tenant's settings.
struct CalDAVConfig {
  std::string url;
  std::string username;
  std::string password;
  std::string calendar_path;
  bool sync_enabled = false;
  long long sync_interval_minutes = 0;

  static constexpr auto Fields() {
    using T = CalDAVConfig;
    return std::tuple{TARVO_FIELD(url),          TARVO_FIELD(username),
                      TARVO_FIELD(password),     TARVO_FIELD(calendar_path),
                      TARVO_FIELD(sync_enabled), TARVO_FIELD(sync_interval_minutes)};
  }
  // Minutes between background syncs: 15 when not set, at most a year (so that time
  // arithmetic on it cannot overflow).
  static constexpr long long kMaxIntervalMinutes = 366LL * 24 * 60;
  long long IntervalMinutes() const {
    if (sync_interval_minutes <= 0) return 15;
    return std::min(sync_interval_minutes, kMaxIntervalMinutes);
  }
};

// The configuration of the whole settings document (defaults when it has no "caldav");
// the password as stored, still encrypted.
core::Result<CalDAVConfig> ParseCalDAVConfig(std::string_view settings);

// The outcome of one sync of a tenant; never changed once stored.
struct SyncStatus {
  core::Uuid tenant_id;
  core::Timestamp last_sync_at;
  long long items_pushed = 0;
  long long items_pulled = 0;
  std::vector<std::string> errors;
  std::string sync_duration;

  static constexpr auto Fields() {
    using T = SyncStatus;
    return std::tuple{TARVO_FIELD(tenant_id),
                      TARVO_FIELD(last_sync_at),
                      TARVO_FIELD(items_pushed),
                      TARVO_FIELD(items_pulled),
                      TARVO_FIELD(errors, core::json::kOmitEmpty),
                      TARVO_FIELD(sync_duration)};
  }
};

// "1h2m3.5s", "4.2s", "350ms", "12.5µs", "80ns", "0s".
std::string FormatSyncDuration(std::chrono::nanoseconds d);

// The system's own calendar objects: UIDs under one host name of the deployment, so that
// objects of other applications in the same calendar are recognised and left alone.
class CalDAVNames {
 public:
  explicit CalDAVNames(std::string host) : host_(std::move(host)) {}
  std::string Uid(std::string_view type, const core::Uuid& id) const;
  bool IsOwn(std::string_view uid, std::string_view type) const;
  // The id inside an own UID; the nil UUID for any other text.
  core::Uuid ExtractID(std::string_view uid, std::string_view type) const;

 private:
  std::string host_;
};

// The configured calendar path with one trailing "/" removed, "/", the UID and ".ics".
std::string CalendarObjectPath(std::string_view calendar_path, std::string_view uid);

// DESCRIPTION of a deadline's to-do: description and notes joined by a blank line.
std::optional<std::string> DeadlineDescription(const models::Deadline& d);
// The calendar objects pushed for a deadline and an appointment; now gives DTSTAMP.
std::string DeadlineCalendar(const models::Deadline& d, const std::string& uid,
                             core::Clock::TimePoint now);
std::string AppointmentCalendar(const models::Appointment& a, const std::string& uid,
                                core::Clock::TimePoint now);

struct SyncOutcome {
  std::shared_ptr<const SyncStatus> status;
  // "sync completed with N errors", or the cause when no client could be made.
  std::optional<core::Error> error;
};

// Two-way synchronisation of a tenant's deadlines (as to-dos) and appointments (as
// events) with its own calendar server, and each tenant's schedule and last outcome in
// the database, shared by every instance. A caller runs SyncTenant only under a claim.
class CalDAVService {
 public:
  CalDAVService(std::shared_ptr<db::Pool> pool, std::shared_ptr<clients::HttpClient> http,
                SettingsCipher cipher, std::string uid_host)
      : pool_(std::move(pool)),
        http_(std::move(http)),
        cipher_(std::move(cipher)),
        names_(std::move(uid_host)) {}

  // The outcome of the tenant's last sync on any instance; null before the first.
  core::Result<std::shared_ptr<const SyncStatus>> GetStatus(const core::Uuid& tenant);

  // Claims the tenant's sync for one caller, at now: when no sync of it runs, or the one
  // running was claimed at or before abandoned_before (its instance died or overran its
  // bound). With due_only, only once its next sync is due. The claim's id; nullopt when
  // another holds it or it is not due.
  core::Result<std::optional<core::Uuid>> ClaimSync(const core::Uuid& tenant,
                                                    core::Clock::TimePoint now,
                                                    core::Clock::TimePoint abandoned_before,
                                                    bool due_only);
  // Ends the claim with the sync's outcome; the next one is due interval after finished.
  // false when the claim had been taken over meanwhile (nothing stored).
  core::Result<bool> FinishSync(const core::Uuid& tenant, const core::Uuid& claim,
                                const SyncStatus& status, core::Clock::TimePoint finished,
                                std::chrono::minutes interval);
  // With the password decrypted; "no CalDAV configuration for tenant" when the URL is empty.
  core::Result<CalDAVConfig> LoadTenantConfig(const core::Uuid& tenant);

  struct TenantConfig {
    core::Uuid tenant;
    CalDAVConfig config;
  };
  // Every tenant with a CalDAV URL; unreadable settings are left out.
  core::Result<std::vector<TenantConfig>> LoadAllTenantConfigs();

  // Runs under the thread's current cancel. The calendar's objects are handled as they
  // arrive, so a calendar of any size is synced in bounded memory.
  SyncOutcome SyncTenant(const core::Uuid& tenant, const CalDAVConfig& config);

  // Errors a status lists; beyond them one last entry counts the rest.
  static constexpr std::size_t kMaxListedErrors = 1000;

 private:
  // The errors of one sync: the first kMaxListedErrors as they are, the rest only counted.
  struct ErrorList {
    std::vector<std::string> listed;
    std::size_t total = 0;
    void Add(std::string e) {
      if (listed.size() < kMaxListedErrors) listed.push_back(std::move(e));
      ++total;
    }
  };
  class Session;

  core::Result<std::string> DecryptPassword(std::string_view stored) const;

  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<clients::HttpClient> http_;
  SettingsCipher cipher_;
  CalDAVNames names_;
};

}  // namespace services
