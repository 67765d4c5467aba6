#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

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
    using core::json::F;
    return std::tuple{F("period", &CaseStats::period), F("opened", &CaseStats::opened),
                      F("closed", &CaseStats::closed), F("active", &CaseStats::active)};
  }
};

struct CasesByType {
  std::string case_type;
  std::int64_t count = 0;

  static constexpr auto Fields() {
    using core::json::F;
    return std::tuple{F("case_type", &CasesByType::case_type), F("count", &CasesByType::count)};
  }
};

struct CasesByCourt {
  std::string court;
  std::int64_t count = 0;

  static constexpr auto Fields() {
    using core::json::F;
    return std::tuple{F("court", &CasesByCourt::court), F("count", &CasesByCourt::count)};
  }
};

struct CaseReportTotals {
  std::int64_t opened = 0;
  std::int64_t closed = 0;
  std::int64_t active = 0;

  static constexpr auto Fields() {
    using core::json::F;
    return std::tuple{F("opened", &CaseReportTotals::opened),
                      F("closed", &CaseReportTotals::closed),
                      F("active", &CaseReportTotals::active)};
  }
};

struct CaseReport {
  std::vector<CaseStats> monthly;
  std::vector<CasesByType> by_type;
  std::vector<CasesByCourt> by_court;
  CaseReportTotals total;

  static constexpr auto Fields() {
    using core::json::F;
    return std::tuple{F("monthly", &CaseReport::monthly), F("by_type", &CaseReport::by_type),
                      F("by_court", &CaseReport::by_court), F("total", &CaseReport::total)};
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
    using core::json::F;
    return std::tuple{F("period", &DeadlineCompliance::period),
                      F("total", &DeadlineCompliance::total),
                      F("met", &DeadlineCompliance::met),
                      F("missed", &DeadlineCompliance::missed),
                      F("pending", &DeadlineCompliance::pending),
                      F("compliance_rate", &DeadlineCompliance::compliance_rate)};
  }
};

struct MissedDeadline {
  core::Uuid id;
  std::string title;
  std::string due_date;
  core::Uuid case_id;
  std::string case_number;
  std::string case_title;
  std::int64_t days_overdue = 0;

  static constexpr auto Fields() {
    using core::json::F;
    return std::tuple{F("id", &MissedDeadline::id),
                      F("title", &MissedDeadline::title),
                      F("due_date", &MissedDeadline::due_date),
                      F("case_id", &MissedDeadline::case_id),
                      F("case_number", &MissedDeadline::case_number),
                      F("case_title", &MissedDeadline::case_title),
                      F("days_overdue", &MissedDeadline::days_overdue)};
  }
};

struct DeadlineReportTotals {
  std::int64_t total = 0;
  std::int64_t met = 0;
  std::int64_t missed = 0;
  std::int64_t pending = 0;
  double compliance_rate = 0;

  static constexpr auto Fields() {
    using core::json::F;
    return std::tuple{
        F("total", &DeadlineReportTotals::total), F("met", &DeadlineReportTotals::met),
        F("missed", &DeadlineReportTotals::missed), F("pending", &DeadlineReportTotals::pending),
        F("compliance_rate", &DeadlineReportTotals::compliance_rate)};
  }
};

struct DeadlineReport {
  std::vector<DeadlineCompliance> monthly;
  std::vector<MissedDeadline> missed;
  DeadlineReportTotals total;

  static constexpr auto Fields() {
    using core::json::F;
    return std::tuple{F("monthly", &DeadlineReport::monthly), F("missed", &DeadlineReport::missed),
                      F("total", &DeadlineReport::total)};
  }
};

struct UserWorkload {
  core::Uuid user_id;
  std::int64_t active_cases = 0;
  std::int64_t deadlines = 0;
  std::int64_t overdue = 0;
  std::int64_t completed = 0;

  static constexpr auto Fields() {
    using core::json::F;
    return std::tuple{
        F("user_id", &UserWorkload::user_id), F("active_cases", &UserWorkload::active_cases),
        F("deadlines", &UserWorkload::deadlines), F("overdue", &UserWorkload::overdue),
        F("completed", &UserWorkload::completed)};
  }
};

struct WorkloadReport {
  std::vector<UserWorkload> users;

  static constexpr auto Fields() {
    using core::json::F;
    return std::tuple{F("users", &WorkloadReport::users)};
  }
};

struct BillingByMonth {
  std::string period;
  std::int64_t cases_active = 0;
  std::int64_t cases_closed = 0;
  std::int64_t cases_new = 0;

  static constexpr auto Fields() {
    using core::json::F;
    return std::tuple{F("period", &BillingByMonth::period),
                      F("cases_active", &BillingByMonth::cases_active),
                      F("cases_closed", &BillingByMonth::cases_closed),
                      F("cases_new", &BillingByMonth::cases_new)};
  }
};

struct BillingByType {
  std::string case_type;
  std::int64_t active = 0;
  std::int64_t closed = 0;
  std::int64_t total = 0;

  static constexpr auto Fields() {
    using core::json::F;
    return std::tuple{F("case_type", &BillingByType::case_type),
                      F("active", &BillingByType::active), F("closed", &BillingByType::closed),
                      F("total", &BillingByType::total)};
  }
};

struct BillingReport {
  std::vector<BillingByMonth> monthly;
  std::vector<BillingByType> by_type;

  static constexpr auto Fields() {
    using core::json::F;
    return std::tuple{F("monthly", &BillingReport::monthly), F("by_type", &BillingReport::by_type)};
  }
};

}  // namespace models
