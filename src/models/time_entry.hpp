#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/date.hpp"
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
  core::Date date;
  int duration_minutes = 0;
  std::string description;
  std::optional<std::string> activity;
  bool billable = true;
  bool billed = false;
  std::optional<core::Uuid> invoice_id;
  std::optional<core::Decimal> hourly_rate;
  // The currency of the billing rate the entry took; null for a rate given with the entry.
  std::optional<std::string> currency;
  core::Timestamp created_at;
  core::Timestamp updated_at;

  static constexpr auto Fields() {
    using core::json::kOmitEmpty;
    using T = TimeEntry;
    return std::tuple{TARVO_FIELD(id),
                      TARVO_FIELD(tenant_id),
                      TARVO_FIELD(case_id),
                      TARVO_FIELD(user_id),
                      TARVO_FIELD(date),
                      TARVO_FIELD(duration_minutes),
                      TARVO_FIELD(description),
                      TARVO_FIELD(activity, kOmitEmpty),
                      TARVO_FIELD(billable),
                      TARVO_FIELD(billed),
                      TARVO_FIELD(invoice_id, kOmitEmpty),
                      TARVO_FIELD(hourly_rate, kOmitEmpty),
                      TARVO_FIELD(currency, kOmitEmpty),
                      TARVO_FIELD(created_at),
                      TARVO_FIELD(updated_at)};
  }
};

// The body of creation; case_id is replaced by the route's case.
struct CreateTimeEntryInput {
  std::optional<core::Uuid> case_id;
  core::json::Checked<core::Date> date;
  int duration_minutes = 0;
  std::string description;
  std::optional<std::string> activity;
  std::optional<bool> billable;
  std::optional<core::Decimal> hourly_rate;

  static constexpr auto Fields() {
    using T = CreateTimeEntryInput;
    return std::tuple{TARVO_FIELD(case_id),          TARVO_FIELD(date),
                      TARVO_FIELD(duration_minutes), TARVO_FIELD(description),
                      TARVO_FIELD(activity),         TARVO_FIELD(billable),
                      TARVO_FIELD(hourly_rate)};
  }
};

// The body of an update: an absent or null member keeps the stored value.
struct UpdateTimeEntryInput {
  core::json::Checked<core::Date> date;
  std::optional<int> duration_minutes;
  std::optional<std::string> description;
  std::optional<std::string> activity;
  std::optional<bool> billable;
  std::optional<core::Decimal> hourly_rate;

  static constexpr auto Fields() {
    using T = UpdateTimeEntryInput;
    return std::tuple{TARVO_FIELD(date),        TARVO_FIELD(duration_minutes),
                      TARVO_FIELD(description), TARVO_FIELD(activity),
                      TARVO_FIELD(billable),    TARVO_FIELD(hourly_rate)};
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
    using T = TimeEntrySummary;
    return std::tuple{TARVO_FIELD(group_key), TARVO_FIELD(total_minutes),
                      TARVO_FIELD(billable_minutes), TARVO_FIELD(total_amount),
                      TARVO_FIELD(entry_count)};
  }
};

}  // namespace models
