#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/date.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

// The start page of a tenant: counts, the coming week and the latest activity.
namespace models {

// Pending deadlines in four disjoint buckets by due date.
struct DeadlineSummary {
  std::int64_t overdue_count = 0;
  std::int64_t due_this_week = 0;
  std::int64_t due_next_week = 0;
  std::int64_t ok_count = 0;

  static constexpr auto Fields() {
    using T = DeadlineSummary;
    return std::tuple{TARVO_FIELD(overdue_count), TARVO_FIELD(due_this_week),
                      TARVO_FIELD(due_next_week), TARVO_FIELD(ok_count)};
  }
};

struct CaseSummary {
  std::int64_t active_count = 0;
  std::int64_t new_this_month = 0;
  std::int64_t closed_count = 0;

  static constexpr auto Fields() {
    using T = CaseSummary;
    return std::tuple{TARVO_FIELD(active_count), TARVO_FIELD(new_this_month),
                      TARVO_FIELD(closed_count)};
  }
};

struct UpcomingDeadline {
  core::Uuid id;
  std::string title;
  core::Date due_date;
  core::Uuid case_id;
  std::string case_number;
  std::string case_title;
  std::string status;

  static constexpr auto Fields() {
    using T = UpcomingDeadline;
    return std::tuple{TARVO_FIELD(id),      TARVO_FIELD(title),       TARVO_FIELD(due_date),
                      TARVO_FIELD(case_id), TARVO_FIELD(case_number), TARVO_FIELD(case_title),
                      TARVO_FIELD(status)};
  }
};

// case_number and location are written as null when missing.
struct UpcomingAppointment {
  core::Uuid id;
  std::string title;
  core::Timestamp start_at;
  std::optional<std::string> case_number;
  std::optional<std::string> location;

  static constexpr auto Fields() {
    using T = UpcomingAppointment;
    return std::tuple{TARVO_FIELD(id), TARVO_FIELD(title), TARVO_FIELD(start_at),
                      TARVO_FIELD(case_number), TARVO_FIELD(location)};
  }
};

// event_type and event_date are written as null when missing.
struct RecentActivity {
  core::Uuid id;
  std::optional<std::string> event_type;
  std::string title;
  core::Uuid case_id;
  std::string case_number;
  std::optional<core::Timestamp> event_date;

  static constexpr auto Fields() {
    using T = RecentActivity;
    return std::tuple{TARVO_FIELD(id),      TARVO_FIELD(event_type),  TARVO_FIELD(title),
                      TARVO_FIELD(case_id), TARVO_FIELD(case_number), TARVO_FIELD(event_date)};
  }
};

// The lists are [] when empty.
struct DashboardData {
  DeadlineSummary deadline_summary;
  CaseSummary case_summary;
  std::vector<UpcomingDeadline> upcoming_deadlines;
  std::vector<UpcomingAppointment> upcoming_appointments;
  std::vector<RecentActivity> recent_activity;

  static constexpr auto Fields() {
    using T = DashboardData;
    return std::tuple{TARVO_FIELD(deadline_summary), TARVO_FIELD(case_summary),
                      TARVO_FIELD(upcoming_deadlines), TARVO_FIELD(upcoming_appointments),
                      TARVO_FIELD(recent_activity)};
  }
};

}  // namespace models
