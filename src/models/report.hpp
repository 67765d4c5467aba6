#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/date.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"

// Management figures over a period. Every list is [] when empty; months without rows are
// left out.
namespace models {

struct CaseStats {
  std::string period;  // "YYYY-MM"
  std::int64_t opened = 0;
  std::int64_t closed = 0;
  std::int64_t active = 0;

  static constexpr auto Fields() {
    using T = CaseStats;
    return std::tuple{TARVO_FIELD(period), TARVO_FIELD(opened), TARVO_FIELD(closed),
                      TARVO_FIELD(active)};
  }
};

struct CasesByType {
  std::string case_type;
  std::int64_t count = 0;

  static constexpr auto Fields() {
    using T = CasesByType;
    return std::tuple{TARVO_FIELD(case_type), TARVO_FIELD(count)};
  }
};

struct CasesByCourt {
  std::string court;
  std::int64_t count = 0;

  static constexpr auto Fields() {
    using T = CasesByCourt;
    return std::tuple{TARVO_FIELD(court), TARVO_FIELD(count)};
  }
};

struct CaseReportTotals {
  std::int64_t opened = 0;
  std::int64_t closed = 0;
  std::int64_t active = 0;

  static constexpr auto Fields() {
    using T = CaseReportTotals;
    return std::tuple{TARVO_FIELD(opened), TARVO_FIELD(closed), TARVO_FIELD(active)};
  }
};

struct CaseReport {
  std::vector<CaseStats> monthly;
  std::vector<CasesByType> by_type;
  std::vector<CasesByCourt> by_court;
  CaseReportTotals total;

  static constexpr auto Fields() {
    using T = CaseReport;
    return std::tuple{TARVO_FIELD(monthly), TARVO_FIELD(by_type), TARVO_FIELD(by_court),
                      TARVO_FIELD(total)};
  }
};

// Met and missed deadlines of a month; the rate is met / (met + missed) in percent, 0 when
// neither occurred.
struct DeadlineCompliance {
  std::string period;
  std::int64_t total = 0;
  std::int64_t met = 0;
  std::int64_t missed = 0;
  std::int64_t pending = 0;
  double compliance_rate = 0;

  static constexpr auto Fields() {
    using T = DeadlineCompliance;
    return std::tuple{TARVO_FIELD(period), TARVO_FIELD(total),   TARVO_FIELD(met),
                      TARVO_FIELD(missed), TARVO_FIELD(pending), TARVO_FIELD(compliance_rate)};
  }
};

struct MissedDeadline {
  core::Uuid id;
  std::string title;
  core::Date due_date;
  core::Uuid case_id;
  std::string case_number;
  std::string case_title;
  std::int64_t days_overdue = 0;

  static constexpr auto Fields() {
    using T = MissedDeadline;
    return std::tuple{TARVO_FIELD(id),          TARVO_FIELD(title),       TARVO_FIELD(due_date),
                      TARVO_FIELD(case_id),     TARVO_FIELD(case_number), TARVO_FIELD(case_title),
                      TARVO_FIELD(days_overdue)};
  }
};

struct DeadlineReportTotals {
  std::int64_t total = 0;
  std::int64_t met = 0;
  std::int64_t missed = 0;
  std::int64_t pending = 0;
  double compliance_rate = 0;

  static constexpr auto Fields() {
    using T = DeadlineReportTotals;
    return std::tuple{TARVO_FIELD(total), TARVO_FIELD(met), TARVO_FIELD(missed),
                      TARVO_FIELD(pending), TARVO_FIELD(compliance_rate)};
  }
};

struct DeadlineReport {
  std::vector<DeadlineCompliance> monthly;
  std::vector<MissedDeadline> missed;
  DeadlineReportTotals total;

  static constexpr auto Fields() {
    using T = DeadlineReport;
    return std::tuple{TARVO_FIELD(monthly), TARVO_FIELD(missed), TARVO_FIELD(total)};
  }
};

struct UserWorkload {
  core::Uuid user_id;
  std::int64_t active_cases = 0;
  std::int64_t deadlines = 0;
  std::int64_t overdue = 0;
  std::int64_t completed = 0;

  static constexpr auto Fields() {
    using T = UserWorkload;
    return std::tuple{TARVO_FIELD(user_id), TARVO_FIELD(active_cases), TARVO_FIELD(deadlines),
                      TARVO_FIELD(overdue), TARVO_FIELD(completed)};
  }
};

struct WorkloadReport {
  std::vector<UserWorkload> users;

  static constexpr auto Fields() {
    using T = WorkloadReport;
    return std::tuple{TARVO_FIELD(users)};
  }
};

struct BillingByMonth {
  std::string period;
  std::int64_t cases_active = 0;
  std::int64_t cases_closed = 0;
  std::int64_t cases_new = 0;

  static constexpr auto Fields() {
    using T = BillingByMonth;
    return std::tuple{TARVO_FIELD(period), TARVO_FIELD(cases_active), TARVO_FIELD(cases_closed),
                      TARVO_FIELD(cases_new)};
  }
};

struct BillingByType {
  std::string case_type;
  std::int64_t active = 0;
  std::int64_t closed = 0;
  std::int64_t total = 0;

  static constexpr auto Fields() {
    using T = BillingByType;
    return std::tuple{TARVO_FIELD(case_type), TARVO_FIELD(active), TARVO_FIELD(closed),
                      TARVO_FIELD(total)};
  }
};

struct BillingReport {
  std::vector<BillingByMonth> monthly;
  std::vector<BillingByType> by_type;

  static constexpr auto Fields() {
    using T = BillingReport;
    return std::tuple{TARVO_FIELD(monthly), TARVO_FIELD(by_type)};
  }
};

}  // namespace models
