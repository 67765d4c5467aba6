#include "handlers/appointment_handler.hpp"

#include <chrono>

#include "handlers/helpers.hpp"
#include "handlers/module.hpp"

namespace handlers {
namespace {

constexpr std::size_t kMaxTitleLength = 500;

int Digits(std::string_view s, std::size_t pos, std::size_t n) {
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// Whether an already validated RFC 3339 text names the instant 0001-01-01T00:00:00Z, which
// clients send for "no time" and which counts as a missing start. Computed in whole seconds
// because the instant lies outside the range of the nanosecond clock.
bool IsZeroInstant(std::string_view s) {
  using namespace std::chrono;
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
      if (s[pos] != '0') return false;
    }
  }
  long offset = 0;
  if (pos + 6 <= s.size() && (s[pos] == '+' || s[pos] == '-')) {
    offset =
        (Digits(s, pos + 1, 2) * 3600L + Digits(s, pos + 4, 2) * 60L) * (s[pos] == '-' ? -1 : 1);
  }
  year_month_day ymd{year(Digits(s, 0, 4)), month(static_cast<unsigned>(Digits(s, 5, 2))),
                     day(static_cast<unsigned>(Digits(s, 8, 2)))};
  auto t = sys_days(ymd) + hours(Digits(s, 11, 2)) + minutes(Digits(s, 14, 2)) +
           seconds(Digits(s, 17, 2)) - seconds(offset);
  return t == sys_days(year(1) / January / 1);
}

// The 400 message for a creation or replacement body, empty when it is acceptable.
std::string InputError(const models::AppointmentInput& in) {
  if (in.title.empty()) return "title is required";
  if (auto msg = ValidateStringLength("title", in.title, kMaxTitleLength); !msg.empty()) {
    return msg;
  }
  if (!in.start_at || IsZeroInstant(in.start_at->text)) return "start_at is required";
  return {};
}

// Copies the members the body owns; id, tenant, CalDAV fields and timestamps stay.
void Apply(const models::AppointmentInput& in, models::Appointment& a) {
  a.case_id = in.case_id;
  a.title = in.title;
  a.description = in.description;
  a.start_at = *in.start_at;
  a.end_at = in.end_at;
  a.location = in.location;
  a.appointment_type = in.appointment_type;
}

// A non-empty bound must be RFC 3339 with date, time and zone.
bool ReadBound(const http::Request& r, std::string_view name, std::optional<core::Timestamp>& out) {
  std::string value = r.Query(name);
  if (value.empty()) return true;
  if (!core::ParseRFC3339(value)) return false;
  out = core::Timestamp{std::move(value)};
  return true;
}

}  // namespace

void AppointmentHandler::List(http::Request& r, http::ResponseWriter& w) {
  auto tenant = RequireTenant(r, w, 401);
  if (!tenant) return;
  services::AppointmentFilter filter;
  if (std::string case_id = r.Query("case_id"); !case_id.empty()) {
    auto id = core::ParseUUID(case_id);
    if (!id) return WriteError(w, 400, "invalid case_id");
    filter.case_id = *id;
  }
  if (std::string type = r.Query("type"); !type.empty()) filter.type = std::move(type);
  if (!ReadBound(r, "start_from", filter.start_from)) {
    return WriteError(w, 400, "invalid start_from (use RFC3339)");
  }
  if (!ReadBound(r, "start_to", filter.start_to)) {
    return WriteError(w, 400, "invalid start_to (use RFC3339)");
  }
  auto list = svc_->List(r.ctx, *tenant, filter);
  if (!list) return WriteFailure(w, list.error(), {.text = "failed to list appointments"});
  WriteJSON(w, 200, *list);
}

void AppointmentHandler::Get(http::Request& r, http::ResponseWriter& w) {
  auto tenant = RequireTenant(r, w, 401);
  if (!tenant) return;
  auto id = PathUUID(r, w, "id", "invalid appointment id");
  if (!id) return;
  auto a = svc_->GetByID(r.ctx, *tenant, *id);
  if (!a) {
    return WriteFailure(
        w, a.error(),
        {.text = "failed to fetch appointment", .not_found = "appointment not found"});
  }
  WriteJSON(w, 200, *a);
}

void AppointmentHandler::Create(http::Request& r, http::ResponseWriter& w) {
  auto tenant = RequireTenant(r, w, 401);
  if (!tenant) return;
  models::AppointmentInput in;
  if (!DecodeBody(r, in)) return WriteError(w, 400, "invalid request body");
  if (auto msg = InputError(in); !msg.empty()) return WriteError(w, 400, msg);
  models::Appointment a;
  a.tenant_id = *tenant;
  Apply(in, a);
  if (auto done = svc_->Create(r.ctx, a); !done) {
    return WriteFailure(w, done.error(), {.text = "failed to create appointment"});
  }
  WriteJSON(w, 201, a);
}

void AppointmentHandler::Update(http::Request& r, http::ResponseWriter& w) {
  auto tenant = RequireTenant(r, w, 401);
  if (!tenant) return;
  auto id = PathUUID(r, w, "id", "invalid appointment id");
  if (!id) return;
  auto stored = svc_->GetByID(r.ctx, *tenant, *id);
  if (!stored) {
    return WriteFailure(
        w, stored.error(),
        {.text = "failed to fetch appointment", .not_found = "appointment not found"});
  }
  models::AppointmentInput in;
  if (!DecodeBody(r, in)) return WriteError(w, 400, "invalid request body");
  if (auto msg = InputError(in); !msg.empty()) return WriteError(w, 400, msg);
  Apply(in, *stored);
  if (auto done = svc_->Update(r.ctx, *stored); !done) {
    return WriteFailure(w, done.error(), {.text = "failed to update appointment"});
  }
  WriteJSON(w, 200, *stored);
}

void AppointmentHandler::Delete(http::Request& r, http::ResponseWriter& w) {
  auto tenant = RequireTenant(r, w, 401);
  if (!tenant) return;
  auto id = PathUUID(r, w, "id", "invalid appointment id");
  if (!id) return;
  // A database failure answers like a missing appointment.
  if (auto done = svc_->Delete(r.ctx, *tenant, *id); !done) {
    return WriteError(w, 404, "appointment not found");
  }
  w.WriteHeader(204);
}

void AppointmentHandler::Register(Routes& routes, const Services& s) {
  using auth::Permission;
  auto h = std::make_shared<AppointmentHandler>(s.appointments);
  constexpr auto kTen = Scope::kTenant;
  constexpr auto kManage = Permission::kManageAppointments;
  routes.Add({"GET", "/api/appointments", kTen}, h, &AppointmentHandler::List);
  routes.Add({"GET", "/api/appointments/{id}", kTen}, h, &AppointmentHandler::Get);
  routes.Add({"POST", "/api/appointments", kTen, kManage}, h, &AppointmentHandler::Create);
  routes.Add({"PUT", "/api/appointments/{id}", kTen, kManage}, h, &AppointmentHandler::Update);
  routes.Add({"DELETE", "/api/appointments/{id}", kTen, kManage}, h, &AppointmentHandler::Delete);
}

}  // namespace handlers
