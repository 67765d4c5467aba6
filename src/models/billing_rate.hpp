#pragma once

#include <optional>
#include <string>

#include "core/decimal.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace models {

// An hourly rate from valid_from on, for one user or (without a user) the whole tenant.
// Both ends of validity are inclusive; no valid_to means open-ended.
struct BillingRate {
  core::Uuid id;
  core::Uuid tenant_id;
  std::optional<core::Uuid> user_id;
  core::Decimal rate;
  std::string currency;
  std::string valid_from;
  std::optional<std::string> valid_to;
  core::Timestamp created_at;

  static constexpr auto Fields() {
    using core::json::F;
    using core::json::kOmitEmpty;
    return std::tuple{F("id", &BillingRate::id),
                      F("tenant_id", &BillingRate::tenant_id),
                      F("user_id", &BillingRate::user_id, kOmitEmpty),
                      F("rate", &BillingRate::rate),
                      F("currency", &BillingRate::currency),
                      F("valid_from", &BillingRate::valid_from),
                      F("valid_to", &BillingRate::valid_to, kOmitEmpty),
                      F("created_at", &BillingRate::created_at)};
  }
};

// The body of a new rate; it closes the open rate of the same kind.
struct UpsertBillingRateInput {
  std::optional<core::Uuid> user_id;
  core::Decimal rate;
  std::string currency;
  std::string valid_from;
  std::optional<std::string> valid_to;

  static constexpr auto Fields() {
    using core::json::F;
    return std::tuple{F("user_id", &UpsertBillingRateInput::user_id),
                      F("rate", &UpsertBillingRateInput::rate),
                      F("currency", &UpsertBillingRateInput::currency),
                      F("valid_from", &UpsertBillingRateInput::valid_from),
                      F("valid_to", &UpsertBillingRateInput::valid_to)};
  }
};

}  // namespace models
