#pragma once

#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace models {

// A dated obligation of one case; dates travel as "YYYY-MM-DD" text.
struct Deadline {
  core::Uuid id;
  core::Uuid tenant_id;
  core::Uuid case_id;
  std::string title;
  std::optional<std::string> description;
  std::string due_date;
  std::optional<std::string> original_due_date;
  std::optional<std::string> warning_date;
  std::string source;
  std::optional<core::Uuid> rule_id;
  std::string status;
  std::optional<core::Timestamp> completed_at;
  std::optional<std::string> caldav_uid;
  std::optional<std::string> caldav_etag;
  std::optional<std::string> notes;
  core::Timestamp created_at;
  core::Timestamp updated_at;

  static constexpr auto Fields() {
    using core::json::F;
    using core::json::kOmitEmpty;
    return std::tuple{F("id", &Deadline::id),
                      F("tenant_id", &Deadline::tenant_id),
                      F("case_id", &Deadline::case_id),
                      F("title", &Deadline::title),
                      F("description", &Deadline::description, kOmitEmpty),
                      F("due_date", &Deadline::due_date),
                      F("original_due_date", &Deadline::original_due_date, kOmitEmpty),
                      F("warning_date", &Deadline::warning_date, kOmitEmpty),
                      F("source", &Deadline::source),
                      F("rule_id", &Deadline::rule_id, kOmitEmpty),
                      F("status", &Deadline::status),
                      F("completed_at", &Deadline::completed_at, kOmitEmpty),
                      F("caldav_uid", &Deadline::caldav_uid, kOmitEmpty),
                      F("caldav_etag", &Deadline::caldav_etag, kOmitEmpty),
                      F("notes", &Deadline::notes, kOmitEmpty),
                      F("created_at", &Deadline::created_at),
                      F("updated_at", &Deadline::updated_at)};
  }
};

// The body of deadline creation; case_id is replaced by the route's case.
struct CreateDeadlineInput {
  std::optional<core::Uuid> case_id;
  std::string title;
  std::optional<std::string> description;
  std::string due_date;
  std::optional<std::string> warning_date;
  std::string source;
  std::optional<core::Uuid> rule_id;
  std::optional<std::string> notes;
  // The date before a move to a working day; set by batch creation from a determined
  // timeline, not a member of the creation body.
  std::optional<std::string> original_due_date;

  static constexpr auto Fields() {
    using core::json::F;
    return std::tuple{F("case_id", &CreateDeadlineInput::case_id),
                      F("title", &CreateDeadlineInput::title),
                      F("description", &CreateDeadlineInput::description),
                      F("due_date", &CreateDeadlineInput::due_date),
                      F("warning_date", &CreateDeadlineInput::warning_date),
                      F("source", &CreateDeadlineInput::source),
                      F("rule_id", &CreateDeadlineInput::rule_id),
                      F("notes", &CreateDeadlineInput::notes)};
  }
};

}  // namespace models
