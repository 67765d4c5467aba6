#pragma once

#include <optional>
#include <string>

#include "core/date.hpp"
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
  core::Date valid_from;
  std::optional<core::Date> valid_to;
  core::Timestamp created_at;

  static constexpr auto Fields() {
    using core::json::kOmitEmpty;
    using T = BillingRate;
    return std::tuple{TARVO_FIELD(id),
                      TARVO_FIELD(tenant_id),
                      TARVO_FIELD(user_id, kOmitEmpty),
                      TARVO_FIELD(rate),
                      TARVO_FIELD(currency),
                      TARVO_FIELD(valid_from),
                      TARVO_FIELD(valid_to, kOmitEmpty),
                      TARVO_FIELD(created_at)};
  }
};

// The body of a new rate; it closes the open rate of the same kind.
struct UpsertBillingRateInput {
  std::optional<core::Uuid> user_id;
  core::Decimal rate;
  std::string currency;
  core::json::Checked<core::Date> valid_from;
  core::json::Checked<core::Date> valid_to;

  static constexpr auto Fields() {
    using T = UpsertBillingRateInput;
    return std::tuple{TARVO_FIELD(user_id), TARVO_FIELD(rate), TARVO_FIELD(currency),
                      TARVO_FIELD(valid_from), TARVO_FIELD(valid_to)};
  }
};

}  // namespace models
