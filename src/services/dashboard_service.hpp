#pragma once

#include <chrono>
#include <memory>

#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "db/db.hpp"
#include "models/dashboard.hpp"

namespace services {

// The dates the dashboard counts from, all from one reading of the clock in the server's
// local zone. A week ends on Sunday; the end of this week is always strictly after today.
struct DashboardDates {
  std::chrono::year_month_day today;
  std::chrono::year_month_day end_of_week;
  std::chrono::year_month_day end_of_next_week;
  std::chrono::year_month_day in_seven_days;
  std::chrono::year_month_day start_of_month;
};
DashboardDates DashboardDatesAt(core::Clock::TimePoint now);

// The tenant's start page: four read-only statements sent in one round trip.
class DashboardService {
 public:
  explicit DashboardService(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

  // "now" from the process clock; the first failing statement ends it with its error.
  core::Result<models::DashboardData> Get(const core::RequestContext& ctx,
                                          const core::Uuid& tenant);

 private:
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace services
