#pragma once

#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace models {

// A free text attached to one parent: a case, a deadline, an appointment or a case event.
struct Note {
  core::Uuid id;
  core::Uuid tenant_id;
  std::optional<core::Uuid> case_id;
  std::optional<core::Uuid> deadline_id;
  std::optional<core::Uuid> appointment_id;
  std::optional<core::Uuid> case_event_id;
  std::string content;
  std::optional<core::Uuid> created_by;
  core::Timestamp created_at;
  core::Timestamp updated_at;

  static constexpr auto Fields() {
    using core::json::kOmitEmpty;
    using T = Note;
    return std::tuple{TARVO_FIELD(id),
                      TARVO_FIELD(tenant_id),
                      TARVO_FIELD(case_id, kOmitEmpty),
                      TARVO_FIELD(deadline_id, kOmitEmpty),
                      TARVO_FIELD(appointment_id, kOmitEmpty),
                      TARVO_FIELD(case_event_id, kOmitEmpty),
                      TARVO_FIELD(content),
                      TARVO_FIELD(created_by, kOmitEmpty),
                      TARVO_FIELD(created_at),
                      TARVO_FIELD(updated_at)};
  }
};

// The body of note creation; the parents are passed to the database as received.
struct CreateNoteInput {
  std::optional<core::Uuid> case_id;
  std::optional<core::Uuid> deadline_id;
  std::optional<core::Uuid> appointment_id;
  std::optional<core::Uuid> case_event_id;
  std::string content;

  static constexpr auto Fields() {
    using T = CreateNoteInput;
    return std::tuple{TARVO_FIELD(case_id), TARVO_FIELD(deadline_id), TARVO_FIELD(appointment_id),
                      TARVO_FIELD(case_event_id), TARVO_FIELD(content)};
  }
};

}  // namespace models
