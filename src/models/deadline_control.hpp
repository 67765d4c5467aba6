#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/date.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

// The end-of-day list of a firm's deadline control: what a named person checks each evening
// against the calendar, and the sign-offs that record the check.
namespace models {

// One deadline as the list shows it, with its case, its responsible lawyer (the case's
// assignment as responsible, else as lead), its check and its proof of completion. Members
// without a value are left out.
struct ControlDeadline {
  core::Uuid id;
  core::Uuid case_id;
  std::string case_number;
  std::string case_title;
  std::string title;
  core::Date due_date;
  std::optional<core::Date> warning_date;
  std::string status;
  std::optional<core::Uuid> responsible_id;
  std::optional<std::string> responsible_email;
  std::optional<core::Uuid> entered_by;
  core::Timestamp entered_at;
  std::optional<core::Uuid> checked_by;
  std::optional<std::string> checked_by_email;
  std::optional<core::Timestamp> checked_at;
  std::optional<core::Timestamp> completed_at;
  std::optional<core::Uuid> completed_by;
  std::optional<std::string> completion_method;
  std::optional<std::string> completion_reference;
  std::optional<core::Timestamp> completion_sent_at;
  // A completed deadline without method or reference: the list asks for the receipt.
  bool proof_missing = false;
  std::optional<core::Uuid> struck_by;
  std::optional<core::Timestamp> struck_at;
  std::optional<std::string> struck_reason;

  static constexpr auto Fields() {
    using core::json::kOmitEmpty;
    using T = ControlDeadline;
    return std::tuple{TARVO_FIELD(id),
                      TARVO_FIELD(case_id),
                      TARVO_FIELD(case_number),
                      TARVO_FIELD(case_title),
                      TARVO_FIELD(title),
                      TARVO_FIELD(due_date),
                      TARVO_FIELD(warning_date, kOmitEmpty),
                      TARVO_FIELD(status),
                      TARVO_FIELD(responsible_id, kOmitEmpty),
                      TARVO_FIELD(responsible_email, kOmitEmpty),
                      TARVO_FIELD(entered_by, kOmitEmpty),
                      TARVO_FIELD(entered_at),
                      TARVO_FIELD(checked_by, kOmitEmpty),
                      TARVO_FIELD(checked_by_email, kOmitEmpty),
                      TARVO_FIELD(checked_at, kOmitEmpty),
                      TARVO_FIELD(completed_at, kOmitEmpty),
                      TARVO_FIELD(completed_by, kOmitEmpty),
                      TARVO_FIELD(completion_method, kOmitEmpty),
                      TARVO_FIELD(completion_reference, kOmitEmpty),
                      TARVO_FIELD(completion_sent_at, kOmitEmpty),
                      TARVO_FIELD(proof_missing),
                      TARVO_FIELD(struck_by, kOmitEmpty),
                      TARVO_FIELD(struck_at, kOmitEmpty),
                      TARVO_FIELD(struck_reason, kOmitEmpty)};
  }
};

// Who checked a day's list and when; every sign-off is kept.
struct ControlSignOff {
  core::Uuid id;
  core::Date control_date;
  core::Uuid signed_by;
  std::optional<std::string> signed_by_email;
  core::Timestamp signed_at;
  std::optional<std::string> note;

  static constexpr auto Fields() {
    using core::json::kOmitEmpty;
    using T = ControlSignOff;
    return std::tuple{TARVO_FIELD(id),        TARVO_FIELD(control_date),
                      TARVO_FIELD(signed_by), TARVO_FIELD(signed_by_email, kOmitEmpty),
                      TARVO_FIELD(signed_at), TARVO_FIELD(note, kOmitEmpty)};
  }
};

// The list of one local day. A deadline appears in every section it belongs to.
struct ControlDay {
  core::Date date;
  std::string firm;
  std::vector<ControlDeadline> due;            // due that day and not completed
  std::vector<ControlDeadline> completed;      // completed that day
  std::vector<ControlDeadline> pre_deadlines;  // pre-deadline that day, still pending
  std::vector<ControlDeadline> unchecked;      // entered that day, no second check yet
  std::vector<ControlDeadline> struck;         // struck that day
  std::vector<ControlSignOff> sign_offs;       // oldest first
  bool signed_off = false;

  static constexpr auto Fields() {
    using T = ControlDay;
    return std::tuple{TARVO_FIELD(date),      TARVO_FIELD(firm),          TARVO_FIELD(due),
                      TARVO_FIELD(completed), TARVO_FIELD(pre_deadlines), TARVO_FIELD(unchecked),
                      TARVO_FIELD(struck),    TARVO_FIELD(sign_offs),     TARVO_FIELD(signed_off)};
  }
};

// The body of a sign-off: an optional remark ("two receipts still missing").
struct SignOffInput {
  std::optional<std::string> note;
  static constexpr auto Fields() {
    using T = SignOffInput;
    return std::tuple{TARVO_FIELD(note)};
  }
};

}  // namespace models
