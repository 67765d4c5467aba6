#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/date.hpp"
#include "core/json.hpp"
#include "core/text_enum.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace models {

// Whether a deadline is open, kept (completed) or struck off the calendar; a closed set.
enum class DeadlineStatus { kPending, kCompleted, kStruck };
inline constexpr std::array<std::string_view, 3> kDeadlineStatusTexts = {"pending", "completed",
                                                                         "struck"};
constexpr std::span<const std::string_view> EnumTexts(DeadlineStatus) {
  return kDeadlineStatusTexts;
}

// How a pleading that kept a deadline went out.
enum class CompletionMethod { kBea, kEgvp, kUpcCms, kEpoOnline, kFax, kCourier, kPost, kOther };
inline constexpr std::array<std::string_view, 8> kCompletionMethodTexts = {
    "bea", "egvp", "upc_cms", "epo_online", "fax", "courier", "post", "other"};
constexpr std::span<const std::string_view> EnumTexts(CompletionMethod) {
  return kCompletionMethodTexts;
}

// A dated obligation of one case. warning_date is its pre-deadline: computed from the rule
// unless warning_date_manual says a user set it.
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
  DeadlineStatus status = DeadlineStatus::kPending;
  std::optional<core::Timestamp> completed_at;
  std::optional<std::string> caldav_uid;
  std::optional<std::string> caldav_etag;
  std::optional<std::string> notes;
  core::Timestamp created_at;
  core::Timestamp updated_at;
  bool warning_date_manual = false;
  std::optional<core::Uuid> entered_by;
  std::optional<core::Uuid> checked_by;  // the second person; cleared when due_date moves
  std::optional<core::Timestamp> checked_at;
  std::optional<core::Uuid> completed_by;
  std::optional<CompletionMethod> completion_method;
  std::optional<std::string> completion_reference;
  std::optional<core::Timestamp> completion_sent_at;
  std::optional<core::Uuid> struck_by;
  std::optional<core::Timestamp> struck_at;
  std::optional<std::string> struck_reason;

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
                      TARVO_FIELD(updated_at),
                      TARVO_FIELD(warning_date_manual, kOmitEmpty),
                      TARVO_FIELD(entered_by, kOmitEmpty),
                      TARVO_FIELD(checked_by, kOmitEmpty),
                      TARVO_FIELD(checked_at, kOmitEmpty),
                      TARVO_FIELD(completed_by, kOmitEmpty),
                      TARVO_FIELD(completion_method, kOmitEmpty),
                      TARVO_FIELD(completion_reference, kOmitEmpty),
                      TARVO_FIELD(completion_sent_at, kOmitEmpty),
                      TARVO_FIELD(struck_by, kOmitEmpty),
                      TARVO_FIELD(struck_at, kOmitEmpty),
                      TARVO_FIELD(struck_reason, kOmitEmpty)};
  }
};

// A deadline as its creation answers it: with the flag of a pre-deadline already past.
struct CreatedDeadline : Deadline {
  bool pre_deadline_passed = false;

  static constexpr auto Fields() {
    using T = CreatedDeadline;
    return std::tuple_cat(Deadline::Fields(),
                          std::tuple{TARVO_FIELD(pre_deadline_passed, core::json::kOmitEmpty)});
  }
};

// One change of a deadline's due date, status, pre-deadline or check ("check": the checker's
// id), as the append-only history keeps it.
struct DeadlineChange {
  core::Uuid id;
  std::optional<core::Uuid> changed_by;
  core::Timestamp changed_at;
  std::string field;
  std::optional<std::string> old_value;
  std::optional<std::string> new_value;

  static constexpr auto Fields() {
    using T = DeadlineChange;
    return std::tuple{TARVO_FIELD(id),    TARVO_FIELD(changed_by), TARVO_FIELD(changed_at),
                      TARVO_FIELD(field), TARVO_FIELD(old_value),  TARVO_FIELD(new_value)};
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
