#include "services/dashboard_service.hpp"

#include <array>

#include "core/time.hpp"
#include "db/record.hpp"
#include "services/holidays.hpp"

namespace services {
namespace {

using namespace std::chrono;

// The summary's one row: both tables counted in one scan each.
struct SummaryRow {
  std::int64_t overdue_count = 0;
  std::int64_t due_this_week = 0;
  std::int64_t due_next_week = 0;
  std::int64_t ok_count = 0;
  std::int64_t active_count = 0;
  std::int64_t new_this_month = 0;
  std::int64_t closed_count = 0;

  static constexpr auto Fields() {
    using T = SummaryRow;
    return std::tuple{TARVO_FIELD(overdue_count), TARVO_FIELD(due_this_week),
                      TARVO_FIELD(due_next_week), TARVO_FIELD(ok_count),
                      TARVO_FIELD(active_count),  TARVO_FIELD(new_this_month),
                      TARVO_FIELD(closed_count)};
  }
};

// $1 tenant, $2 today, $3 end of this week, $4 end of next week, $5 the instant the month
// began in the server's zone, $6 the reader (db::Viewer), whose wall every statement keeps.
const db::Query kSummary{
    "dashboard_summary",
    "WITH d AS (SELECT"
    " COUNT(*) FILTER (WHERE due_date < $2::date) AS overdue_count,"
    " COUNT(*) FILTER (WHERE due_date >= $2::date AND due_date <= $3::date) AS due_this_week,"
    " COUNT(*) FILTER (WHERE due_date > $3::date AND due_date <= $4::date) AS due_next_week,"
    " COUNT(*) FILTER (WHERE due_date > $4::date) AS ok_count"
    " FROM deadlines WHERE tenant_id = $1 AND status = 'pending' AND " +
        db::CaseVisible("deadlines.case_id", 6) +
        "),"
        " c AS (SELECT"
        " COUNT(*) FILTER (WHERE status = 'active') AS active_count,"
        " COUNT(*) FILTER (WHERE created_at >= $5::timestamptz AND status <> 'archived')"
        " AS new_this_month,"
        " COUNT(*) FILTER (WHERE status IN ('closed', 'archived')) AS closed_count"
        " FROM cases WHERE tenant_id = $1 AND " +
        db::CaseVisible(db::CaseRow{"cases"}, 6) +
        ")"
        " SELECT d.overdue_count, d.due_this_week, d.due_next_week, d.ok_count, c.active_count,"
        " c.new_this_month, c.closed_count FROM d CROSS JOIN c"};

// $1 tenant, $2 today, $3 in seven days, $4 the reader.
const db::Query kUpcomingDeadlines{
    "dashboard_upcoming_deadlines",
    "SELECT d.id, d.title, d.due_date, d.case_id, c.case_number, c.title AS case_title, d.status"
    " FROM deadlines d JOIN cases c ON c.id = d.case_id AND c.tenant_id = d.tenant_id"
    " WHERE d.tenant_id = $1 AND d.status = 'pending' AND d.due_date >= $2::date"
    " AND d.due_date <= $3::date AND " +
        db::CaseVisible(db::CaseRow{"c"}, 4) + " ORDER BY d.due_date ASC, d.id ASC"};

// $1 tenant, $2 now, $3 the start of the seventh day after today: the rest of today and the
// six days after it. Both bounds are instants, so the database's zone plays no part. $4 the
// reader.
const db::Query kUpcomingAppointments{
    "dashboard_upcoming_appointments",
    "SELECT a.id, a.title, a.start_at, c.case_number, a.location FROM appointments a"
    " LEFT JOIN cases c ON c.id = a.case_id AND c.tenant_id = a.tenant_id"
    " WHERE a.tenant_id = $1 AND a.start_at >= $2::timestamptz AND a.start_at < $3::timestamptz"
    " AND " +
        db::CaseVisible("a.case_id", 4) + " ORDER BY a.start_at ASC, a.id ASC"};

// $1 tenant, $2 the reader. Events without a date (calendar conflicts) count by their
// creation time.
const db::Query kRecentActivity{
    "dashboard_recent_activity",
    "SELECT e.id, e.event_type, e.title, e.case_id, c.case_number, e.event_date"
    " FROM case_events e JOIN cases c ON c.id = e.case_id AND c.tenant_id = e.tenant_id"
    " WHERE e.tenant_id = $1 AND " +
        db::CaseVisible(db::CaseRow{"c"}, 2) +
        " ORDER BY COALESCE(e.event_date, e.created_at) DESC, e.id DESC LIMIT 10"};

}  // namespace

DashboardDates DashboardDatesAt(core::Clock::TimePoint now) {
  DashboardDates d;
  d.today = core::LocalDate(now);
  const sys_days today{d.today};
  const int weekday = static_cast<int>(std::chrono::weekday{today}.c_encoding());  // Sunday 0
  d.end_of_week = year_month_day{today + days(7 - weekday)};
  d.end_of_next_week = year_month_day{today + days(14 - weekday)};
  d.in_seven_days = year_month_day{today + days(7)};
  d.start_of_month = d.today.year() / d.today.month() / 1;
  return d;
}

core::Result<models::DashboardData> DashboardService::Get(const core::RequestContext& ctx,
                                                          const core::Uuid& tenant) {
  const auto now = core::DefaultClock().Now();
  const DashboardDates dates = DashboardDatesAt(now);
  const std::string today = FormatDate(dates.today);
  const std::string month_start = core::FormatRFC3339UTC(core::LocalDayStart(dates.start_of_month));
  const std::string window_end =
      core::FormatRFC3339UTC(core::LocalDayStart(year_month_day{sys_days{dates.today} + days(7)}));

  const std::array<db::Statement, 4> statements{{
      db::Piped(kSummary,
                db::MakeParams(tenant, today, FormatDate(dates.end_of_week),
                               FormatDate(dates.end_of_next_week), month_start, db::Viewer(ctx))),
      db::Piped(kUpcomingDeadlines,
                db::MakeParams(tenant, today, FormatDate(dates.in_seven_days), db::Viewer(ctx))),
      db::Piped(kUpcomingAppointments,
                db::MakeParams(tenant, core::FormatRFC3339UTC(now), window_end, db::Viewer(ctx))),
      db::Piped(kRecentActivity, db::MakeParams(tenant, db::Viewer(ctx))),
  }};
  auto results = pool_->Pipeline(statements);

  models::DashboardData out;
  auto summary = db::ReadOne<SummaryRow>(kSummary, results[0]);
  if (!summary) return core::Fail(summary.error().Wrap("dashboard summary"));
  if (*summary) {
    const SummaryRow& s = **summary;
    out.deadline_summary = {s.overdue_count, s.due_this_week, s.due_next_week, s.ok_count};
    out.case_summary = {s.active_count, s.new_this_month, s.closed_count};
  }
  auto deadlines = db::ReadAll<models::UpcomingDeadline>(kUpcomingDeadlines, results[1]);
  if (!deadlines) return core::Fail(deadlines.error().Wrap("dashboard upcoming deadlines"));
  out.upcoming_deadlines = std::move(*deadlines);
  auto appointments = db::ReadAll<models::UpcomingAppointment>(kUpcomingAppointments, results[2]);
  if (!appointments) {
    return core::Fail(appointments.error().Wrap("dashboard upcoming appointments"));
  }
  out.upcoming_appointments = std::move(*appointments);
  auto activity = db::ReadAll<models::RecentActivity>(kRecentActivity, results[3]);
  if (!activity) return core::Fail(activity.error().Wrap("dashboard recent activity"));
  out.recent_activity = std::move(*activity);
  return out;
}

}  // namespace services
