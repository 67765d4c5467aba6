#include "services/caldav_service.hpp"

#include <fmt/format.h>

#include <set>

#include "clients/caldav_client.hpp"
#include "core/log.hpp"
#include "db/record.hpp"

namespace services {
namespace {

using core::ErrorKind;
using core::json::Node;
using models::Appointment;
using models::Deadline;

constexpr std::string_view kProdID = "-//Ordavel//Ordavel-Tarvo//EN";

const db::Query kTenantSettings{"caldav_tenant_settings",
                                "SELECT settings FROM tenants WHERE id = $1"};
const db::Query kAllTenantSettings{"caldav_all_tenant_settings",
                                   "SELECT id, settings FROM tenants"};
const db::Query kTenantDeadlines{
    "caldav_tenant_deadlines",
    db::Select<Deadline>("FROM deadlines WHERE tenant_id = $1 AND status <> 'struck'")};
// Struck deadlines still on the calendar: removed there by the next sync.
const db::Query kStruckOnCalendar{
    "caldav_struck_deadlines",
    db::Select<Deadline>(
        "FROM deadlines WHERE tenant_id = $1 AND status = 'struck' AND caldav_uid IS NOT NULL")};
const db::Query kDeadlineRemoved{"caldav_deadline_removed",
                                 "UPDATE deadlines SET caldav_uid = NULL, caldav_etag = NULL "
                                 "WHERE id = $1 AND tenant_id = $2 AND status = 'struck'"};
const db::Query kTenantAppointments{
    "caldav_tenant_appointments",
    db::Select<Appointment>("FROM appointments WHERE tenant_id = $1")};
// The tenant's cases behind a wall for a reader who is nobody ($2, db::Viewer of no user): the
// shared calendar shows their deadlines and appointments without what they are about.
const db::Query kWalledCases{"caldav_walled_cases",
                             "SELECT id FROM cases WHERE tenant_id = $1 AND restricted AND NOT " +
                                 db::CaseVisible(db::CaseRow{"cases"}, 2)};
const db::Query kGetDeadline{
    "caldav_get_deadline", db::Select<Deadline>("FROM deadlines WHERE id = $1 AND tenant_id = $2")};
const db::Query kGetAppointment{
    "caldav_get_appointment",
    db::Select<Appointment>("FROM appointments WHERE id = $1 AND tenant_id = $2")};
const db::Query kDeadlinePushed{"caldav_deadline_pushed",
                                "UPDATE deadlines SET caldav_uid = $1, caldav_etag = $2, "
                                "updated_at = $5 WHERE id = $3 AND tenant_id = $4"};
const db::Query kAppointmentPushed{"caldav_appointment_pushed",
                                   "UPDATE appointments SET caldav_uid = $1, caldav_etag = $2, "
                                   "updated_at = $5 WHERE id = $3 AND tenant_id = $4"};
const db::Query kDeadlineNotes{"caldav_deadline_notes",
                               "UPDATE deadlines SET notes = $1, caldav_etag = $2, "
                               "updated_at = $5 WHERE id = $3 AND tenant_id = $4"};
const db::Query kDeadlineETag{"caldav_deadline_etag",
                              "UPDATE deadlines SET caldav_etag = $1, updated_at = $4 "
                              "WHERE id = $2 AND tenant_id = $3"};
const db::Query kConflictEvent{
    "caldav_conflict_event",
    "INSERT INTO case_events (id, tenant_id, case_id, event_type, title, description, metadata, "
    "created_at, updated_at) VALUES ($1, $2, $3, 'caldav_conflict', 'CalDAV sync conflict', $4, "
    "$5::jsonb, $6, $6)"};

// The schedule: a tenant's row is made at its first claim.
const db::Query kEnsureSyncState{
    "caldav_ensure_sync_state",
    "INSERT INTO caldav_sync_state (tenant_id) VALUES ($1) ON CONFLICT (tenant_id) DO NOTHING"};
// The row is skipped while another claim's statement holds it; the conditions are checked
// again on the row as it is once locked, so two claims at once never both succeed.
const db::Query kClaimSync{
    "caldav_claim_sync",
    "UPDATE caldav_sync_state SET claim_id = $2, claimed_at = $3, last_started_at = $3 "
    "WHERE tenant_id = (SELECT tenant_id FROM caldav_sync_state WHERE tenant_id = $1 "
    "AND (NOT $5::boolean OR next_due_at <= $3::timestamptz) "
    "AND (claimed_at IS NULL OR claimed_at <= $4::timestamptz) FOR UPDATE SKIP LOCKED) "
    "RETURNING tenant_id"};
const db::Query kFinishSync{
    "caldav_finish_sync",
    "UPDATE caldav_sync_state SET claim_id = NULL, claimed_at = NULL, last_finished_at = $3, "
    "next_due_at = $3::timestamptz + make_interval(mins => $4::integer), last_status = $5, "
    "last_errors = $6 WHERE tenant_id = $1 AND claim_id = $2"};
const db::Query kSyncStatus{"caldav_sync_status",
                            "SELECT last_status FROM caldav_sync_state "
                            "WHERE tenant_id = $1 AND last_status IS NOT NULL"};

struct SettingsRow {
  core::Uuid id;
  core::json::Raw settings;
  static constexpr auto Fields() {
    using T = SettingsRow;
    return std::tuple{TARVO_FIELD(id), TARVO_FIELD(settings)};
  }
};

// Texts compared as they travel: every line break comes back as a line feed.
std::string Normalized(std::string_view s) { return clients::ical::NormalizeLineBreaks(s); }

std::string Utc(std::string_view rfc3339) {
  auto t = core::ParseRFC3339(rfc3339);
  return t ? clients::ical::FormatUtc(*t) : std::string();
}

void Frame(clients::ical::Writer& w) {
  w.Begin("VCALENDAR").Raw("PRODID", kProdID).Raw("VERSION", "2.0");
}

}  // namespace

core::Result<CalDAVConfig> ParseCalDAVConfig(std::string_view settings) {
  CalDAVConfig config;
  if (settings.empty()) return config;
  auto doc = core::json::Parse(settings);
  if (!doc) return core::Fail(doc.error().Wrap("parsing CalDAV settings"));
  if (doc->kind != Node::Kind::kObject) {
    return core::Fail(ErrorKind::kInvalid, "parsing CalDAV settings: not an object");
  }
  const Node* caldav = doc->Find("caldav");
  if (caldav && !core::json::DecodeValue(*caldav, config)) {
    return core::Fail(ErrorKind::kInvalid, "parsing CalDAV settings: wrong type of a member");
  }
  return config;
}

std::string FormatSyncDuration(std::chrono::nanoseconds d) {
  long long ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  unsigned long long u = ns < 0 ? 0ULL - static_cast<unsigned long long>(ns) : ns;
  // whole and fraction of u / unit, the fraction without trailing zeros
  auto fixed = [](unsigned long long v, unsigned long long unit, int digits) {
    std::string out = std::to_string(v / unit);
    std::string frac = fmt::format("{:0{}d}", v % unit, digits);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (!frac.empty()) out += "." + frac;
    return out;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000'000) return sign + fixed(u, 1000, 3) + "µs";
  if (u < 1000'000'000) return sign + fixed(u, 1000'000, 6) + "ms";
  unsigned long long secs = u / 1000'000'000;
  std::string out = sign;
  if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
  if (secs >= 60) out += std::to_string(secs / 60 % 60) + "m";
  out += fixed(u % 60'000'000'000ULL, 1000'000'000, 9) + "s";
  return out;
}

std::string CalDAVNames::Uid(std::string_view type, const core::Uuid& id) const {
  return fmt::format("ordavel-{}-{}@{}", type, id.ToString(), host_);
}

bool CalDAVNames::IsOwn(std::string_view uid, std::string_view type) const {
  std::string prefix = fmt::format("ordavel-{}-", type);
  std::string suffix = "@" + host_;
  return uid.size() >= prefix.size() + suffix.size() && uid.starts_with(prefix) &&
         uid.ends_with(suffix);
}

core::Uuid CalDAVNames::ExtractID(std::string_view uid, std::string_view type) const {
  if (!IsOwn(uid, type)) return {};
  std::size_t prefix = type.size() + std::string_view("ordavel--").size();
  std::string_view middle = uid.substr(prefix, uid.size() - prefix - host_.size() - 1);
  // Only the form the system writes: 36 characters, hyphenated.
  if (middle.size() != 36) return {};
  auto id = core::ParseUUID(middle);
  return id ? *id : core::Uuid();
}

std::string CalendarObjectPath(std::string_view calendar_path, std::string_view uid) {
  if (calendar_path.ends_with('/')) calendar_path.remove_suffix(1);
  return fmt::format("{}/{}.ics", calendar_path, uid);
}

std::optional<std::string> DeadlineDescription(const Deadline& d) {
  bool has_description = d.description && !d.description->empty();
  if (!d.notes || d.notes->empty()) return d.description;
  if (!has_description) return d.notes;
  return *d.description + "\n\n" + *d.notes;
}

std::string DeadlineCalendar(const Deadline& d, const std::string& uid,
                             core::Clock::TimePoint now) {
  clients::ical::Writer w;
  Frame(w);
  w.Begin("VTODO").Text("UID", uid).Text("SUMMARY", d.title);
  w.Raw("DTSTAMP", clients::ical::FormatUtc(now));
  if (auto desc = DeadlineDescription(d)) w.Text("DESCRIPTION", *desc);
  const auto due = d.due_date.ymd();
  w.Raw("DUE",
        fmt::format("{:04d}{:02d}{:02d}", int(due.year()), unsigned(due.month()),
                    unsigned(due.day())),
        ";VALUE=DATE");
  using models::DeadlineStatus;
  std::string_view status = d.status == DeadlineStatus::kPending     ? "NEEDS-ACTION"
                            : d.status == DeadlineStatus::kCompleted ? "COMPLETED"
                                                                     : "CANCELLED";
  w.Raw("STATUS", status);
  if (d.status == DeadlineStatus::kCompleted && d.completed_at) {
    if (auto at = Utc(d.completed_at->text); !at.empty()) w.Raw("COMPLETED", at);
  }
  w.End("VTODO").End("VCALENDAR");
  return w.str();
}

std::string AppointmentCalendar(const Appointment& a, const std::string& uid,
                                core::Clock::TimePoint now) {
  clients::ical::Writer w;
  Frame(w);
  w.Begin("VEVENT").Text("UID", uid).Text("SUMMARY", a.title);
  w.Raw("DTSTAMP", clients::ical::FormatUtc(now));
  w.Raw("DTSTART", Utc(a.start_at.text));
  if (a.end_at) w.Raw("DTEND", Utc(a.end_at->text));
  if (a.description) w.Text("DESCRIPTION", *a.description);
  if (a.location) w.Text("LOCATION", *a.location);
  w.End("VEVENT").End("VCALENDAR");
  return w.str();
}

// One sync of one tenant: the client, the tenant and the counts met so far.
class CalDAVService::Session {
 public:
  Session(CalDAVService& service, const core::Uuid& tenant, const CalDAVConfig& config,
          clients::CalDAVClient client)
      : s_(service), tenant_(tenant), config_(config), client_(std::move(client)) {}

  // Each returns the number of objects pushed or taken; errors go to errors().
  long long PushAll();
  // Removes the objects of struck deadlines from the calendar.
  void RemoveStruck();
  long long PullAll();
  const ErrorList& errors() const { return errors_; }

 private:
  // One object of the calendar as it arrives; counts it when it is the system's own.
  void Pull(const clients::CalDAVObject& obj, long long& count);
  core::Status PushDeadline(const Deadline& d);
  core::Status PushAppointment(const Appointment& a);
  core::Status ReconcileDeadline(const clients::ical::Component& c, const std::string& etag);
  core::Status ReconcileAppointment(const clients::ical::Component& c, const std::string& etag);
  void LogConflictEvent(std::string_view type, std::string_view message, const core::Uuid& case_id,
                        const core::Uuid& id);

  CalDAVService& s_;
  core::Uuid tenant_;
  const CalDAVConfig& config_;
  clients::CalDAVClient client_;
  ErrorList errors_;
};

long long CalDAVService::Session::PushAll() {
  long long count = 0;
  auto walled_rows = db::Run(*s_.pool_, kWalledCases, tenant_, db::Viewer(core::Uuid()));
  if (!walled_rows) {
    errors_.Add("loading walled cases: " + walled_rows.error().message());
    return count;
  }
  std::set<std::string, std::less<>> walled;
  for (int i = 0; i < walled_rows->size(); ++i) walled.emplace(walled_rows->Text(i, 0));
  auto deadlines = db::QueryAll<Deadline>(*s_.pool_, kTenantDeadlines, tenant_);
  if (!deadlines) {
    errors_.Add("loading deadlines: " + deadlines.error().message());
    return count;
  }
  for (auto d : *deadlines) {
    if (walled.contains(d.case_id.ToString())) {
      d.title = "Frist";
      d.description.reset();
      d.notes.reset();
    }
    if (auto done = PushDeadline(d); !done) {
      errors_.Add(fmt::format("push deadline {}: {}", d.id.ToString(), done.error().message()));
    } else {
      ++count;
    }
  }
  RemoveStruck();
  auto appointments = db::QueryAll<Appointment>(*s_.pool_, kTenantAppointments, tenant_);
  if (!appointments) {
    errors_.Add("loading appointments: " + appointments.error().message());
    return count;
  }
  for (auto a : *appointments) {
    if (a.case_id && walled.contains(a.case_id->ToString())) {
      a.title = "Termin";
      a.description.reset();
      a.location.reset();
    }
    if (auto done = PushAppointment(a); !done) {
      errors_.Add(fmt::format("push appointment {}: {}", a.id.ToString(), done.error().message()));
    } else {
      ++count;
    }
  }
  return count;
}

void CalDAVService::Session::RemoveStruck() {
  auto struck = db::QueryAll<Deadline>(*s_.pool_, kStruckOnCalendar, tenant_);
  if (!struck) {
    errors_.Add("loading struck deadlines: " + struck.error().message());
    return;
  }
  for (const auto& d : *struck) {
    auto done = client_.Delete(CalendarObjectPath(config_.calendar_path, *d.caldav_uid));
    if (!done) {
      errors_.Add(fmt::format("remove deadline {}: {}", d.id.ToString(), done.error().message()));
      continue;
    }
    if (auto marked = db::Run(*s_.pool_, kDeadlineRemoved, d.id, tenant_); !marked) {
      errors_.Add(fmt::format("remove deadline {}: {}", d.id.ToString(), marked.error().message()));
    }
  }
}

core::Status CalDAVService::Session::PushDeadline(const Deadline& d) {
  std::string uid = s_.names_.Uid("deadline", d.id);
  auto etag = client_.Put(CalendarObjectPath(config_.calendar_path, uid),
                          DeadlineCalendar(d, uid, core::DefaultClock().Now()));
  if (!etag) return core::Fail(etag.error().Wrap("putting VTODO"));
  auto done =
      db::Run(*s_.pool_, kDeadlinePushed, uid, etag->value_or(""), d.id, tenant_, db::Now());
  if (!done) return core::Fail(done.error());
  return {};
}

core::Status CalDAVService::Session::PushAppointment(const Appointment& a) {
  std::string uid = s_.names_.Uid("appointment", a.id);
  auto etag = client_.Put(CalendarObjectPath(config_.calendar_path, uid),
                          AppointmentCalendar(a, uid, core::DefaultClock().Now()));
  if (!etag) return core::Fail(etag.error().Wrap("putting VEVENT"));
  auto done =
      db::Run(*s_.pool_, kAppointmentPushed, uid, etag->value_or(""), a.id, tenant_, db::Now());
  if (!done) return core::Fail(done.error());
  return {};
}

long long CalDAVService::Session::PullAll() {
  long long count = 0;
  auto done = client_.Query(config_.calendar_path, [&](clients::CalDAVObject obj) {
    Pull(obj, count);
    return core::Status();
  });
  if (!done) errors_.Add("querying calendar: " + done.error().message());
  return count;
}

void CalDAVService::Session::Pull(const clients::CalDAVObject& obj, long long& count) {
  if (!obj.calendar) return;
  for (const auto& c : obj.calendar->components) {
    std::string_view type = c.name == "VTODO"    ? "deadline"
                            : c.name == "VEVENT" ? "appointment"
                                                 : "";
    if (type.empty()) continue;
    std::string uid = c.Text("UID");
    if (uid.empty() || !s_.names_.IsOwn(uid, type)) continue;
    auto done =
        type == "deadline" ? ReconcileDeadline(c, obj.etag) : ReconcileAppointment(c, obj.etag);
    if (!done) {
      errors_.Add(fmt::format("reconcile {} {}: {}", type, uid, done.error().message()));
    } else {
      ++count;
    }
  }
}

core::Status CalDAVService::Session::ReconcileDeadline(const clients::ical::Component& c,
                                                       const std::string& etag) {
  std::string uid = c.Text("UID");
  core::Uuid id = s_.names_.ExtractID(uid, "deadline");
  if (id.IsNil()) return core::Fail(ErrorKind::kInvalid, "invalid UID: " + uid);
  auto row = db::QueryOne<Deadline>(*s_.pool_, kGetDeadline, id, tenant_);
  if (!row) return core::Fail(row.error().Wrap("loading deadline"));
  if (!*row) return core::Fail(db::NoRowsError().Wrap("loading deadline"));
  const Deadline& d = **row;
  if (d.caldav_etag && !d.caldav_etag->empty() && *d.caldav_etag == etag) return {};

  // What the system pushed comes back unchanged when the stored tag is stale (a server
  // that gives no tag on PUT, or an overlapping sync): that is no remote edit. An edit of
  // the pushed text keeps its description prefix; only what follows it is the notes.
  std::string remote = Normalized(c.Text("DESCRIPTION"));
  std::string description = Normalized(d.description.value_or(""));
  std::string notes = Normalized(d.notes.value_or(""));
  std::string pushed = Normalized(DeadlineDescription(d).value_or(""));
  std::string taken = remote;
  if (!description.empty() && remote.starts_with(description + "\n\n")) {
    taken = remote.substr(description.size() + 2);
  }
  bool conflict = !remote.empty() && remote != pushed && remote != description && taken != notes;
  if (conflict) {
    auto done = db::Run(*s_.pool_, kDeadlineNotes, taken, etag, id, tenant_, db::Now());
    if (!done) return core::Fail(done.error().Wrap("updating deadline notes"));
    LogConflictEvent("deadline", "CalDAV description updated from remote", d.case_id, id);
  } else {
    auto done = db::Run(*s_.pool_, kDeadlineETag, etag, id, tenant_, db::Now());
    if (!done) return core::Fail(done.error().Wrap("updating deadline etag"));
  }
  return {};
}

core::Status CalDAVService::Session::ReconcileAppointment(const clients::ical::Component& c,
                                                          const std::string& etag) {
  std::string uid = c.Text("UID");
  core::Uuid id = s_.names_.ExtractID(uid, "appointment");
  if (id.IsNil()) return core::Fail(ErrorKind::kInvalid, "invalid UID: " + uid);
  auto row = db::QueryOne<Appointment>(*s_.pool_, kGetAppointment, id, tenant_);
  if (!row) return core::Fail(row.error().Wrap("loading appointment"));
  if (!*row) return core::Fail(db::NoRowsError().Wrap("loading appointment"));
  const Appointment& a = **row;
  if (a.caldav_etag && !a.caldav_etag->empty() && *a.caldav_etag == etag) return {};

  std::string description = c.Text("DESCRIPTION");
  std::string location = c.Text("LOCATION");
  db::Builder update("caldav_update_appointment", "UPDATE appointments SET ");
  update.Bind("caldav_etag = ", etag).Bind(", updated_at = ", db::ToParam(db::Now()));
  bool conflict = false;
  auto take = [&](std::string_view column, const std::string& remote,
                  const std::optional<std::string>& stored) {
    if (remote.empty() || Normalized(remote) == Normalized(stored.value_or(""))) return;
    update.Bind(fmt::format(", {} = ", column), remote);
    conflict = true;
  };
  take("description", description, a.description);
  take("location", location, a.location);
  update.Bind(" WHERE id = ", db::ToParam(id)).Bind(" AND tenant_id = ", db::ToParam(tenant_));
  if (auto done = db::Run(*s_.pool_, update); !done) {
    return core::Fail(done.error().Wrap("updating appointment"));
  }
  if (conflict) {
    LogConflictEvent("appointment", "CalDAV description/location updated from remote",
                     a.case_id.value_or(core::Uuid()), id);
  }
  return {};
}

void CalDAVService::Session::LogConflictEvent(std::string_view type, std::string_view message,
                                              const core::Uuid& case_id, const core::Uuid& id) {
  if (case_id.IsNil()) return;  // appointments without a case have no history to write to
  std::string metadata =
      core::json::Encode(core::json::Value(core::json::Object{{"object_id", id.ToString()},
                                                              {"object_type", std::string(type)},
                                                              {"source", "caldav_sync"}}))
          .value_or("{}");
  auto done = db::Run(*s_.pool_, kConflictEvent, core::Uuid::NewV4(), tenant_, case_id,
                      std::string(message), metadata, db::Now());
  if (!done) {
    core::log::Error("CalDAV: failed to log conflict event",
                     {{"error", done.error()}, {"tenant_id", tenant_}, {"object_id", id}});
  }
}

core::Result<std::shared_ptr<const SyncStatus>> CalDAVService::GetStatus(const core::Uuid& tenant) {
  auto rows = db::Run(*pool_, kSyncStatus, tenant);
  if (!rows) return core::Fail(rows.error().Wrap("loading CalDAV sync status"));
  if (rows->size() == 0) return std::shared_ptr<const SyncStatus>();
  auto doc = core::json::Parse(rows->Text(0, 0));
  auto status = std::make_shared<SyncStatus>();
  if (!doc || !core::json::DecodeValue(*doc, *status)) {
    return core::Fail(ErrorKind::kInternal, "stored CalDAV sync status does not decode");
  }
  return std::shared_ptr<const SyncStatus>(std::move(status));
}

core::Result<std::optional<core::Uuid>> CalDAVService::ClaimSync(
    const core::Uuid& tenant, core::Clock::TimePoint now, core::Clock::TimePoint abandoned_before,
    bool due_only) {
  if (auto made = db::Run(*pool_, kEnsureSyncState, tenant); !made) {
    return core::Fail(made.error().Wrap("making CalDAV sync state"));
  }
  core::Uuid claim = core::Uuid::NewV4();
  auto rows = db::Run(*pool_, kClaimSync, tenant, claim, core::FormatRFC3339UTC(now),
                      core::FormatRFC3339UTC(abandoned_before), due_only);
  if (!rows) return core::Fail(rows.error().Wrap("claiming CalDAV sync"));
  if (rows->size() == 0) return std::optional<core::Uuid>();
  return std::optional<core::Uuid>(claim);
}

core::Result<bool> CalDAVService::FinishSync(const core::Uuid& tenant, const core::Uuid& claim,
                                             const SyncStatus& status,
                                             core::Clock::TimePoint finished,
                                             std::chrono::minutes interval) {
  auto text = core::json::Encode(status);
  if (!text) return core::Fail(ErrorKind::kInternal, "CalDAV sync status does not encode");
  auto rows = db::Run(*pool_, kFinishSync, tenant, claim, core::FormatRFC3339UTC(finished),
                      static_cast<long long>(interval.count()), *text,
                      static_cast<long long>(status.errors.size()));
  if (!rows) return core::Fail(rows.error().Wrap("storing CalDAV sync status"));
  return rows->Affected() == 1;
}

core::Result<std::string> CalDAVService::DecryptPassword(std::string_view stored) const {
  auto plain = cipher_.Decrypt(stored);
  // The cause never names the stored text.
  if (!plain) return core::Fail(ErrorKind::kInvalid, "decrypting CalDAV password failed");
  return plain;
}

core::Result<CalDAVConfig> CalDAVService::LoadTenantConfig(const core::Uuid& tenant) {
  auto rows = db::Run(*pool_, kTenantSettings, tenant);
  if (!rows) return core::Fail(rows.error().Wrap("loading tenant settings"));
  if (rows->size() == 0) return core::Fail(db::NoRowsError().Wrap("loading tenant settings"));
  std::string settings = rows->IsNull(0, 0) ? "" : std::string(rows->Text(0, 0));
  auto config = ParseCalDAVConfig(settings);
  if (!config) return config;
  if (config->url.empty()) {
    return core::Fail(ErrorKind::kInvalid, "no CalDAV configuration for tenant");
  }
  auto password = DecryptPassword(config->password);
  if (!password) return core::Fail(password.error());
  config->password = std::move(*password);
  return config;
}

core::Result<std::vector<CalDAVService::TenantConfig>> CalDAVService::LoadAllTenantConfigs() {
  auto rows = db::QueryAll<SettingsRow>(*pool_, kAllTenantSettings);
  if (!rows) return core::Fail(rows.error().Wrap("querying tenants"));
  std::vector<TenantConfig> out;
  for (const auto& row : *rows) {
    auto config = ParseCalDAVConfig(row.settings.text);
    if (!config || config->url.empty()) continue;
    auto password = DecryptPassword(config->password);
    if (!password) {
      core::log::Warn("CalDAV: tenant left out",
                      {{"tenant_id", row.id}, {"error", password.error()}});
      continue;
    }
    config->password = std::move(*password);
    out.push_back({row.id, std::move(*config)});
  }
  return out;
}

SyncOutcome CalDAVService::SyncTenant(const core::Uuid& tenant, const CalDAVConfig& config) {
  auto started = std::chrono::steady_clock::now();
  auto status = std::make_shared<SyncStatus>();
  status->tenant_id = tenant;
  auto client = clients::CalDAVClient::Make(http_, config.url, config.username, config.password);
  if (!client) {
    status->errors.push_back("creating client: " + client.error().message());
    status->last_sync_at = core::Timestamp{core::FormatRFC3339UTC(core::DefaultClock().Now())};
    return {status, client.error().Wrap("creating client")};
  }
  // Edits made on the calendar side are taken first: a push before them would overwrite
  // them (PUT has no precondition) and leave nothing to take back.
  Session session(*this, tenant, config, std::move(*client));
  status->items_pulled = session.PullAll();
  status->items_pushed = session.PushAll();
  const ErrorList& errors = session.errors();
  status->errors = errors.listed;
  if (errors.total > errors.listed.size()) {
    status->errors.push_back(
        fmt::format("{} more errors not listed", errors.total - errors.listed.size()));
  }
  status->last_sync_at = core::Timestamp{core::FormatRFC3339UTC(core::DefaultClock().Now())};
  status->sync_duration = FormatSyncDuration(std::chrono::steady_clock::now() - started);
  SyncOutcome out{status, std::nullopt};
  if (errors.total > 0) {
    out.error = core::Error(ErrorKind::kUnavailable,
                            fmt::format("sync completed with {} errors", errors.total));
  }
  return out;
}

}  // namespace services
