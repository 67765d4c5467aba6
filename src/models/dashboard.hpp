#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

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
    using core::json::F;
    return std::tuple{F("overdue_count", &DeadlineSummary::overdue_count),
                      F("due_this_week", &DeadlineSummary::due_this_week),
                      F("due_next_week", &DeadlineSummary::due_next_week),
                      F("ok_count", &DeadlineSummary::ok_count)};
  }
};

struct CaseSummary {
  std::int64_t active_count = 0;
  std::int64_t new_this_month = 0;
  std::int64_t closed_count = 0;

  static constexpr auto Fields() {
    using core::json::F;
    return std::tuple{F("active_count", &CaseSummary::active_count),
                      F("new_this_month", &CaseSummary::new_this_month),
                      F("closed_count", &CaseSummary::closed_count)};
  }
};

struct UpcomingDeadline {
  core::Uuid id;
  std::string title;
  std::string due_date;
  core::Uuid case_id;
  std::string case_number;
  std::string case_title;
  std::string status;

  static constexpr auto Fields() {
    using core::json::F;
    return std::tuple{F("id", &UpcomingDeadline::id),
                      F("title", &UpcomingDeadline::title),
                      F("due_date", &UpcomingDeadline::due_date),
                      F("case_id", &UpcomingDeadline::case_id),
                      F("case_number", &UpcomingDeadline::case_number),
                      F("case_title", &UpcomingDeadline::case_title),
                      F("status", &UpcomingDeadline::status)};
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
    using core::json::F;
    return std::tuple{F("id", &UpcomingAppointment::id), F("title", &UpcomingAppointment::title),
                      F("start_at", &UpcomingAppointment::start_at),
                      F("case_number", &UpcomingAppointment::case_number),
                      F("location", &UpcomingAppointment::location)};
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
    using core::json::F;
    return std::tuple{F("id", &RecentActivity::id),
                      F("event_type", &RecentActivity::event_type),
                      F("title", &RecentActivity::title),
                      F("case_id", &RecentActivity::case_id),
                      F("case_number", &RecentActivity::case_number),
                      F("event_date", &RecentActivity::event_date)};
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
    using core::json::F;
    return std::tuple{F("deadline_summary", &DashboardData::deadline_summary),
                      F("case_summary", &DashboardData::case_summary),
                      F("upcoming_deadlines", &DashboardData::upcoming_deadlines),
                      F("upcoming_appointments", &DashboardData::upcoming_appointments),
                      F("recent_activity", &DashboardData::recent_activity)};
  }
};

}  // namespace models
