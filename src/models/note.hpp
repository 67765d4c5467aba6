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
    using core::json::F;
    using core::json::kOmitEmpty;
    return std::tuple{F("id", &Note::id),
                      F("tenant_id", &Note::tenant_id),
                      F("case_id", &Note::case_id, kOmitEmpty),
                      F("deadline_id", &Note::deadline_id, kOmitEmpty),
                      F("appointment_id", &Note::appointment_id, kOmitEmpty),
                      F("case_event_id", &Note::case_event_id, kOmitEmpty),
                      F("content", &Note::content),
                      F("created_by", &Note::created_by, kOmitEmpty),
                      F("created_at", &Note::created_at),
                      F("updated_at", &Note::updated_at)};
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
    using core::json::F;
    return std::tuple{F("case_id", &CreateNoteInput::case_id),
                      F("deadline_id", &CreateNoteInput::deadline_id),
                      F("appointment_id", &CreateNoteInput::appointment_id),
                      F("case_event_id", &CreateNoteInput::case_event_id),
                      F("content", &CreateNoteInput::content)};
  }
};

}  // namespace models
