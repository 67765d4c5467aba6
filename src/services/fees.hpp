#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/date.hpp"
#include "core/decimal.hpp"
#include "core/error.hpp"
#include "db/db.hpp"
#include "models/fee.hpp"

// Statutory fees by value: the lawyers' fee (§ 13 RVG) and the court fee (§ 34 GKG), each a
// base amount up to 500 € raised by a fixed amount per started step of the value, with steps
// and amounts changing at band limits. Amounts are exact decimals, rounded half up to the cent.
namespace services::fees {

// Values above this count as this much (§ 22 Abs. 2 RVG, § 39 Abs. 2 GKG).
inline constexpr core::Decimal kMaxValue = core::Decimal::Units(30'000'000);
// No fee is less (§ 13 RVG, § 34 Abs. 2 GKG).
inline constexpr core::Decimal kMinimumFee = core::Decimal::Units(15);

struct Band {
  std::int64_t up_to_units = 0;  // 0: no upper limit
  std::int64_t step_units = 0;
  std::int64_t raise_cents = 0;
};

// A fee table: in force from a day on, until the next table of its kind.
struct Schedule {
  std::string_view in_force;  // YYYY-MM-DD
  std::int64_t base_cents = 0;
  std::array<Band, 7> bands;
};

// The lawyers' tables: the current one from 1 June 2025 and the two before it.
extern const Schedule kLawyers2025;
extern const Schedule kLawyers2021;
extern const Schedule kLawyers2013;
// The court tables of the same days.
extern const Schedule kCourt2025;
extern const Schedule kCourt2021;

// The lawyers' table of a mandate given on that day (§ 60 RVG: the law of the day of the
// mandate applies); null before the oldest table held.
const Schedule* LawyersScheduleFor(core::Date mandate);
// The court table of proceedings begun on that day; null before the oldest table held.
const Schedule* CourtScheduleFor(core::Date filed);

// The 1.0 fee of a value (0 or more), the value capped at kMaxValue.
core::Decimal FeeOf(core::Decimal value, const Schedule& schedule);

// base × rate, rounded half up to the cent (rate in hundredths).
core::Decimal Times(core::Decimal base, core::Decimal rate);

// The fee lines of a request against the positions; kInvalid naming the member of the first
// fault, each name prefixed with prefix ("fees." for an invoice's member).
core::Result<models::FeeCalculation> Calculate(const models::FeeRequest& request,
                                               const std::vector<models::FeePosition>& positions,
                                               std::string_view prefix = {});

// The court fee; kInvalid naming the member at fault. today picks the table when the request
// gives no filing date.
core::Result<models::CourtFee> CourtFee(const models::CourtFeeRequest& request, core::Date today);

}  // namespace services::fees

namespace services {

// The fee calculation over the fee positions of the database.
class FeeService {
 public:
  explicit FeeService(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

  // The positions, in their order of the schedule.
  core::Result<std::vector<models::FeePosition>> Positions();
  // As fees::Calculate; refusals are kInvalid.
  core::Result<models::FeeCalculation> Calculate(const models::FeeRequest& request,
                                                 std::string_view prefix = {});

 private:
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace services
