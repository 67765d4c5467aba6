#pragma once

#include <chrono>
#include <memory>

#include "core/context.hpp"
#include "core/error.hpp"
#include "db/db.hpp"
#include "models/report.hpp"

namespace services {

// The calendar days a report covers, both included: from 00:00:00 UTC on the first to the
// end of the last (instants are compared as created_at < the day after it, so no fraction of
// the last second falls between two periods).
struct ReportPeriod {
  std::chrono::year_month_day from;
  std::chrono::year_month_day to;
};

// Read-only management figures of a tenant. Each report is a few aggregate statements sent
// in one round trip; "today" (what is overdue, what still pending) comes from the process
// clock in the server's zone. A reversed period matches nothing.
class ReportingService {
 public:
  explicit ReportingService(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

  using Ctx = core::RequestContext;

  core::Result<models::CaseReport> CaseReport(const Ctx& ctx, const ReportPeriod& period,
                                              const core::Uuid& tenant);
  // At most 50 missed deadlines are listed, the earliest first; the totals count all.
  core::Result<models::DeadlineReport> DeadlineReport(const Ctx& ctx, const ReportPeriod& period,
                                                      const core::Uuid& tenant);
  core::Result<models::WorkloadReport> WorkloadReport(const Ctx& ctx, const ReportPeriod& period,
                                                      const core::Uuid& tenant);
  core::Result<models::BillingReport> BillingReport(const Ctx& ctx, const ReportPeriod& period,
                                                    const core::Uuid& tenant);

 private:
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace services
