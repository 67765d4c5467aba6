#pragma once

#include <optional>
#include <string>

#include "core/date.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace models {

// A dated obligation of one case.
struct Deadline {
  core::Uuid id;
  core::Uuid tenant_id;
  core::Uuid case_id;
  std::string title;
  std::optional<std::string> description;
  core::Date due_date;
  std::optional<core::Date> original_due_date;
  std::optional<core::Date> warning_date;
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
    using core::json::kOmitEmpty;
    using T = Deadline;
    return std::tuple{TARVO_FIELD(id),
                      TARVO_FIELD(tenant_id),
                      TARVO_FIELD(case_id),
                      TARVO_FIELD(title),
                      TARVO_FIELD(description, kOmitEmpty),
                      TARVO_FIELD(due_date),
                      TARVO_FIELD(original_due_date, kOmitEmpty),
                      TARVO_FIELD(warning_date, kOmitEmpty),
                      TARVO_FIELD(source),
                      TARVO_FIELD(rule_id, kOmitEmpty),
                      TARVO_FIELD(status),
                      TARVO_FIELD(completed_at, kOmitEmpty),
                      TARVO_FIELD(caldav_uid, kOmitEmpty),
                      TARVO_FIELD(caldav_etag, kOmitEmpty),
                      TARVO_FIELD(notes, kOmitEmpty),
                      TARVO_FIELD(created_at),
                      TARVO_FIELD(updated_at)};
  }
};

// The body of deadline creation; case_id is replaced by the route's case.
struct CreateDeadlineInput {
  std::optional<core::Uuid> case_id;
  std::string title;
  std::optional<std::string> description;
  core::json::Checked<core::Date> due_date;
  core::json::Checked<core::Date> warning_date;
  std::string source;
  std::optional<core::Uuid> rule_id;
  std::optional<std::string> notes;
  // The date before a move to a working day; set by batch creation from a determined
  // timeline, not a member of the creation body.
  std::optional<core::Date> original_due_date;

  static constexpr auto Fields() {
    using T = CreateDeadlineInput;
    return std::tuple{TARVO_FIELD(case_id),  TARVO_FIELD(title),        TARVO_FIELD(description),
                      TARVO_FIELD(due_date), TARVO_FIELD(warning_date), TARVO_FIELD(source),
                      TARVO_FIELD(rule_id),  TARVO_FIELD(notes)};
  }
};

}  // namespace models
