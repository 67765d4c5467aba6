#include "handlers/appointment_handler.hpp"

#include <chrono>

#include "handlers/helpers.hpp"
#include "handlers/module.hpp"

namespace handlers {
namespace {

constexpr std::size_t kMaxTitleLength = 500;

// Whether a decoded RFC 3339 text names the instant 0001-01-01T00:00:00Z, which clients
// send for "no time" and which counts as a missing start.
bool IsZeroInstant(std::string_view s) {
  using namespace std::chrono;
  return core::ParseInstant(s) == core::Instant(sys_days(year(1) / January / 1));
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

// The 400 message when the appointment would end before it starts, empty otherwise. The
// instants are compared, since the texts may carry different offsets.
std::string OrderError(const models::Appointment& a) {
  if (!a.end_at) return {};
  auto start = core::ParseInstant(a.start_at.text);
  auto end = core::ParseInstant(a.end_at->text);
  if (start && end && *end < *start) return "end_at must not be before start_at";
  return {};
}

// Copies the members the body owns; id, tenant, CalDAV fields and timestamps stay. The zero
// instant as end_at is the clients' "no end", as it is their "no start".
void Apply(const models::AppointmentInput& in, models::Appointment& a) {
  a.case_id = in.case_id;
  a.title = in.title;
  a.description = in.description;
  a.start_at = *in.start_at;
  a.end_at = in.end_at && !IsZeroInstant(in.end_at->text) ? in.end_at : std::nullopt;
  a.location = in.location;
  a.appointment_type = in.appointment_type;
}

// A non-empty bound must be RFC 3339 with date, time and zone.
bool ReadBound(const http::Request& r, std::string_view name, std::optional<core::Timestamp>& out) {
  std::string value = r.Query(name);
  if (value.empty()) return true;
  if (!core::ParseInstant(value)) return false;
  out = core::Timestamp{std::move(value)};
  return true;
}

}  // namespace

core::Status AppointmentHandler::List(Call& c) {
  services::AppointmentFilter filter;
  if (std::string case_id = c.r.Query("case_id"); !case_id.empty()) {
    auto id = core::ParseUUID(case_id);
    if (!id) return Invalid("invalid case_id");
    filter.case_id = *id;
  }
  if (std::string type = c.r.Query("type"); !type.empty()) filter.type = std::move(type);
  if (!ReadBound(c.r, "start_from", filter.start_from)) {
    return Invalid("invalid start_from (use RFC3339)");
  }
  if (!ReadBound(c.r, "start_to", filter.start_to)) {
    return Invalid("invalid start_to (use RFC3339)");
  }
  auto list = svc_->List(c.r.ctx, c.tenant, filter);
  if (!list) return Failed(list.error(), {.text = "failed to list appointments"});
  WriteJSON(c.w, 200, *list);
  return {};
}

core::Status AppointmentHandler::Get(Call& c) {
  auto a = svc_->GetByID(c.r.ctx, c.tenant, c.id);
  if (!a) {
    return Failed(a.error(),
                  {.text = "failed to fetch appointment", .not_found = "appointment not found"});
  }
  WriteJSON(c.w, 200, *a);
  return {};
}

core::Status AppointmentHandler::Create(Call& c) {
  models::AppointmentInput in;
  if (!DecodeBody(c.r, in)) return Invalid("invalid request body");
  if (auto msg = InputError(in); !msg.empty()) return Invalid(msg);
  models::Appointment a;
  a.tenant_id = c.tenant;
  Apply(in, a);
  if (auto msg = OrderError(a); !msg.empty()) return Invalid(msg);
  if (auto st = RequireCaseEdit(c, Edits::kCase, a.case_id); !st) return st;
  if (auto done = svc_->Create(c.r.ctx, a); !done) {
    return Failed(done.error(), {.text = "failed to create appointment"});
  }
  WriteJSON(c.w, 201, a);
  return {};
}

core::Status AppointmentHandler::Update(Call& c) {
  auto stored = svc_->GetByID(c.r.ctx, c.tenant, c.id);
  if (!stored) {
    return Failed(stored.error(),
                  {.text = "failed to fetch appointment", .not_found = "appointment not found"});
  }
  models::AppointmentInput in;
  if (!DecodeBody(c.r, in)) return Invalid("invalid request body");
  if (auto msg = InputError(in); !msg.empty()) return Invalid(msg);
  // The body replaces both ends, so the check is of the record as it would be stored.
  Apply(in, *stored);
  if (auto msg = OrderError(*stored); !msg.empty()) return Invalid(msg);
  // Moved to another case: a write to that one too.
  if (auto st = RequireCaseEdit(c, Edits::kCase, stored->case_id); !st) return st;
  if (auto done = svc_->Update(c.r.ctx, *stored); !done) {
    return Failed(done.error(), {.text = "failed to update appointment"});
  }
  WriteJSON(c.w, 200, *stored);
  return {};
}

core::Status AppointmentHandler::Delete(Call& c) {
  if (auto done = svc_->Delete(c.r.ctx, c.tenant, c.id); !done) {
    return Failed(done.error(),
                  {.not_found = "appointment not found", .log = "failed to delete appointment"});
  }
  c.w.WriteHeader(204);
  return {};
}

void AppointmentHandler::Provide(ServiceRegistry& s) {
  s.Provide<services::AppointmentService, db::Pool, services::AuditService>();
}

void AppointmentHandler::Register(Routes& routes, const ServiceRegistry& s) {
  routes.Tag("appointments", "Hearings, meetings and other appointments");
  using auth::Permission;
  using models::Appointment;
  auto h = std::make_shared<AppointmentHandler>(s.Get<services::AppointmentService>());
  constexpr auto kTen = Scope::kTenant;
  constexpr auto kManage = Permission::kManageAppointments;
  routes.Add({"GET", "/api/appointments", kTen}, h, &AppointmentHandler::List)
      .Id("listAppointments")
      .Description(
          "The tenant's appointments by start time, filtered by case, type or a time window.")
      .Summary("The tenant's appointments, by start")
      .Query("case_id", "string", "only the appointments of this case", "uuid")
      .Query("type", "string", "only appointments of this type")
      .Query("start_from", "string", "only those starting at or after (RFC 3339)", "date-time")
      .Query("start_to", "string", "only those starting at or before (RFC 3339)", "date-time")
      .Answer<std::vector<Appointment>>(200, "the appointments");
  routes.Add({"GET", "/api/appointments/{id}", kTen}, h, &AppointmentHandler::Get)
      .Id("getAppointment")
      .Description("The appointment with its times and place.")
      .Versioned()
      .Summary("One appointment")
      .Answer<Appointment>(200, "the appointment")
      .Errors({{404, "appointment not found"}});
  routes.Add({"POST", "/api/appointments", kTen, kManage}, h, &AppointmentHandler::Create)
      .Id("createAppointment")
      .Description("Creates an appointment, on a case or on none.")
      .Required({"title", "start_at"})
      .MaxLength("title", kMaxTitleLength)
      .Versioned()
      .Summary("Create an appointment")
      .Body<models::AppointmentInput>("title and start_at are required")
      .Answer<Appointment>(201, "the new appointment");
  routes
      .Add({.method = "PUT",
            .path = "/api/appointments/{id}",
            .scope = kTen,
            .permission = kManage,
            .edits = Edits::kAppointment},
           h, &AppointmentHandler::Update)
      .Id("updateAppointment")
      .Description("Replaces the appointment: members not given become null.")
      .Required({"title", "start_at"})
      .MaxLength("title", kMaxTitleLength)
      .Versioned()
      .Summary("Change an appointment")
      .Body<models::AppointmentInput>()
      .Answer<Appointment>(200, "the changed appointment")
      .Errors({{404, "appointment not found"}});
  routes
      .Add({.method = "DELETE",
            .path = "/api/appointments/{id}",
            .scope = kTen,
            .permission = kManage,
            .edits = Edits::kAppointment},
           h, &AppointmentHandler::Delete)
      .Id("deleteAppointment")
      .Description("Deletes the appointment.")
      .Versioned()
      .Summary("Delete an appointment")
      .NoBody(204, "deleted")
      .Errors({{404, "appointment not found"}});
}

}  // namespace handlers
