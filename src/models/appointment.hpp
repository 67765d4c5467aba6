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
    using core::json::kOmitEmpty;
    using T = Appointment;
    return std::tuple{TARVO_FIELD(id),
                      TARVO_FIELD(tenant_id),
                      TARVO_FIELD(case_id, kOmitEmpty),
                      TARVO_FIELD(title),
                      TARVO_FIELD(description, kOmitEmpty),
                      TARVO_FIELD(start_at),
                      TARVO_FIELD(end_at, kOmitEmpty),
                      TARVO_FIELD(location, kOmitEmpty),
                      TARVO_FIELD(appointment_type, kOmitEmpty),
                      TARVO_FIELD(caldav_uid, kOmitEmpty),
                      TARVO_FIELD(caldav_etag, kOmitEmpty),
                      TARVO_FIELD(created_at),
                      TARVO_FIELD(updated_at)};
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
    using T = AppointmentInput;
    return std::tuple{TARVO_FIELD(case_id),         TARVO_FIELD(title),  TARVO_FIELD(description),
                      TARVO_FIELD(start_at),        TARVO_FIELD(end_at), TARVO_FIELD(location),
                      TARVO_FIELD(appointment_type)};
  }
};

}  // namespace models
