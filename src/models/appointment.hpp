#pragma once

#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace models {

// A dated event of a tenant, optionally tied to a case; caldav_uid and caldav_etag belong
// to the calendar synchronisation.
struct Appointment {
  core::Uuid id;
  core::Uuid tenant_id;
  std::optional<core::Uuid> case_id;
  std::string title;
  std::optional<std::string> description;
  core::Timestamp start_at;
  std::optional<core::Timestamp> end_at;
  std::optional<std::string> location;
  std::optional<std::string> appointment_type;
  std::optional<std::string> caldav_uid;
  std::optional<std::string> caldav_etag;
  core::Timestamp created_at;
  core::Timestamp updated_at;

  static constexpr auto Fields() {
    using core::json::F;
    using core::json::kOmitEmpty;
    return std::tuple{F("id", &Appointment::id),
                      F("tenant_id", &Appointment::tenant_id),
                      F("case_id", &Appointment::case_id, kOmitEmpty),
                      F("title", &Appointment::title),
                      F("description", &Appointment::description, kOmitEmpty),
                      F("start_at", &Appointment::start_at),
                      F("end_at", &Appointment::end_at, kOmitEmpty),
                      F("location", &Appointment::location, kOmitEmpty),
                      F("appointment_type", &Appointment::appointment_type, kOmitEmpty),
                      F("caldav_uid", &Appointment::caldav_uid, kOmitEmpty),
                      F("caldav_etag", &Appointment::caldav_etag, kOmitEmpty),
                      F("created_at", &Appointment::created_at),
                      F("updated_at", &Appointment::updated_at)};
  }
};

// The body of appointment creation and of the full replacement on update: an absent or
// null member is null (for start_at: missing, which the handler refuses).
struct AppointmentInput {
  std::optional<core::Uuid> case_id;
  std::string title;
  std::optional<std::string> description;
  std::optional<core::Timestamp> start_at;
  std::optional<core::Timestamp> end_at;
  std::optional<std::string> location;
  std::optional<std::string> appointment_type;

  static constexpr auto Fields() {
    using core::json::F;
    return std::tuple{F("case_id", &AppointmentInput::case_id),
                      F("title", &AppointmentInput::title),
                      F("description", &AppointmentInput::description),
                      F("start_at", &AppointmentInput::start_at),
                      F("end_at", &AppointmentInput::end_at),
                      F("location", &AppointmentInput::location),
                      F("appointment_type", &AppointmentInput::appointment_type)};
  }
};

}  // namespace models
