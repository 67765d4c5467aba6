#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/decimal.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace models {

// Time a user spent on a case. billed and invoice_id are set when an invoice takes the
// entry and cleared when that invoice is cancelled; a billed entry can no longer be changed
// or deleted.
struct TimeEntry {
  core::Uuid id;
  core::Uuid tenant_id;
  core::Uuid case_id;
  core::Uuid user_id;
  std::string date;
  int duration_minutes = 0;
  std::string description;
  std::optional<std::string> activity;
  bool billable = true;
  bool billed = false;
  std::optional<core::Uuid> invoice_id;
  std::optional<core::Decimal> hourly_rate;
  core::Timestamp created_at;
  core::Timestamp updated_at;

  static constexpr auto Fields() {
    using core::json::F;
    using core::json::kOmitEmpty;
    return std::tuple{F("id", &TimeEntry::id),
                      F("tenant_id", &TimeEntry::tenant_id),
                      F("case_id", &TimeEntry::case_id),
                      F("user_id", &TimeEntry::user_id),
                      F("date", &TimeEntry::date),
                      F("duration_minutes", &TimeEntry::duration_minutes),
                      F("description", &TimeEntry::description),
                      F("activity", &TimeEntry::activity, kOmitEmpty),
                      F("billable", &TimeEntry::billable),
                      F("billed", &TimeEntry::billed),
                      F("invoice_id", &TimeEntry::invoice_id, kOmitEmpty),
                      F("hourly_rate", &TimeEntry::hourly_rate, kOmitEmpty),
                      F("created_at", &TimeEntry::created_at),
                      F("updated_at", &TimeEntry::updated_at)};
  }
};

// The body of creation; case_id is replaced by the route's case.
struct CreateTimeEntryInput {
  std::optional<core::Uuid> case_id;
  std::string date;
  int duration_minutes = 0;
  std::string description;
  std::optional<std::string> activity;
  std::optional<bool> billable;
  std::optional<core::Decimal> hourly_rate;

  static constexpr auto Fields() {
    using core::json::F;
    return std::tuple{F("case_id", &CreateTimeEntryInput::case_id),
                      F("date", &CreateTimeEntryInput::date),
                      F("duration_minutes", &CreateTimeEntryInput::duration_minutes),
                      F("description", &CreateTimeEntryInput::description),
                      F("activity", &CreateTimeEntryInput::activity),
                      F("billable", &CreateTimeEntryInput::billable),
                      F("hourly_rate", &CreateTimeEntryInput::hourly_rate)};
  }
};

// The body of an update: an absent or null member keeps the stored value.
struct UpdateTimeEntryInput {
  std::optional<std::string> date;
  std::optional<int> duration_minutes;
  std::optional<std::string> description;
  std::optional<std::string> activity;
  std::optional<bool> billable;
  std::optional<core::Decimal> hourly_rate;

  static constexpr auto Fields() {
    using core::json::F;
    return std::tuple{F("date", &UpdateTimeEntryInput::date),
                      F("duration_minutes", &UpdateTimeEntryInput::duration_minutes),
                      F("description", &UpdateTimeEntryInput::description),
                      F("activity", &UpdateTimeEntryInput::activity),
                      F("billable", &UpdateTimeEntryInput::billable),
                      F("hourly_rate", &UpdateTimeEntryInput::hourly_rate)};
  }
};

// One group of the time summary: by case, user or month (YYYY-MM).
struct TimeEntrySummary {
  std::string group_key;
  std::int64_t total_minutes = 0;
  std::int64_t billable_minutes = 0;
  // Billable minutes at their rates, rounded to the cent once per group; a sum of any number
  // of entries, hence the wide type.
  core::DecimalSum total_amount;
  std::int64_t entry_count = 0;

  static constexpr auto Fields() {
    using core::json::F;
    return std::tuple{F("group_key", &TimeEntrySummary::group_key),
                      F("total_minutes", &TimeEntrySummary::total_minutes),
                      F("billable_minutes", &TimeEntrySummary::billable_minutes),
                      F("total_amount", &TimeEntrySummary::total_amount),
                      F("entry_count", &TimeEntrySummary::entry_count)};
  }
};

}  // namespace models
