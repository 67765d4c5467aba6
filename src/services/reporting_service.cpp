#include "services/reporting_service.hpp"

#include <array>

#include "core/clock.hpp"
#include "core/time.hpp"
#include "db/record.hpp"
#include "services/holidays.hpp"

namespace services {
namespace {

// Every statement: $1 tenant, $2 first day, $3 last day of the period; the deadline
// statements $4 today. Instants are compared in UTC, and months are labelled in UTC alike.
std::string InPeriod(std::string_view col) {
  const std::string c(col);
  return " " + c + " >= ($2::date)::timestamp AT TIME ZONE 'UTC' AND " + c +
         " < ($3::date + 1)::timestamp AT TIME ZONE 'UTC'";
}
std::string MonthOf(std::string_view col) {
  return "DATE_TRUNC('month', " + std::string(col) + " AT TIME ZONE 'UTC')";
}
constexpr std::string_view kClosed = "status IN ('closed', 'archived')";

// Case statements: $1 tenant, $2 and $3 the period, $4 the reader (CaseParams).
const std::string kCasesInPeriod = " FROM cases WHERE tenant_id = $1 AND" + InPeriod("created_at") +
                                   " AND " + db::CaseVisible(db::CaseRow{"cases"}, 4);
const std::string kCaseMonth = MonthOf("created_at");

const db::Query kCaseMonthly{
    "case_report_monthly",
    "SELECT TO_CHAR(" + kCaseMonth + ", 'YYYY-MM') AS period, COUNT(*) AS opened," +
        " COUNT(*) FILTER (WHERE " + std::string(kClosed) + ") AS closed," +
        " COUNT(*) FILTER (WHERE status = 'active') AS active" + kCasesInPeriod + " GROUP BY " +
        kCaseMonth + " ORDER BY " + kCaseMonth};
// Grouped by the stored value: cases without a type and cases typed "Sonstiges" are two rows.
const db::Query kCaseByType{"case_report_by_type",
                            "SELECT COALESCE(cases.case_type, 'Sonstiges') AS case_type,"
                            " COUNT(*) AS count" +
                                kCasesInPeriod +
                                " GROUP BY cases.case_type ORDER BY count DESC, case_type"};
const db::Query kCaseByCourt{"case_report_by_court",
                             "SELECT COALESCE(cases.court, 'Ohne Gericht') AS court,"
                             " COUNT(*) AS count" +
                                 kCasesInPeriod +
                                 " GROUP BY cases.court ORDER BY count DESC, court"};
const db::Query kCaseTotals{
    "case_report_totals",
    "SELECT COUNT(*) AS opened, COUNT(*) FILTER (WHERE " + std::string(kClosed) +
        ") AS closed, COUNT(*) FILTER (WHERE status = 'active') AS active" + kCasesInPeriod};

// A deadline completed on or before its due date (or without a completion time) was met; one
// completed later, or still pending after it, was missed.
constexpr std::string_view kDeadlineCounts =
    " COUNT(*) AS total,"
    " COUNT(*) FILTER (WHERE status = 'completed' AND"
    " (completed_at IS NULL OR completed_at::date <= due_date)) AS met,"
    " COUNT(*) FILTER (WHERE (status = 'completed' AND completed_at::date > due_date) OR"
    " (status = 'pending' AND due_date < $4::date)) AS missed,"
    " COUNT(*) FILTER (WHERE status = 'pending' AND due_date >= $4::date) AS pending";
// Deadline statements: $1 tenant, $2 and $3 the period, $4 today, $5 the reader
// (DeadlineParams).
const std::string kDeadlinesInPeriod =
    " FROM deadlines WHERE tenant_id = $1 AND due_date >= $2::date AND due_date <= $3::date"
    " AND status <> 'struck' AND " +
    db::CaseVisible("deadlines.case_id", 5);

const db::Query kDeadlineMonthly{
    "deadline_report_monthly",
    "SELECT TO_CHAR(DATE_TRUNC('month', due_date), 'YYYY-MM') AS period," +
        std::string(kDeadlineCounts) + std::string(kDeadlinesInPeriod) +
        " GROUP BY DATE_TRUNC('month', due_date) ORDER BY DATE_TRUNC('month', due_date)"};
const db::Query kDeadlineMissed{
    "deadline_report_missed",
    "SELECT d.id, d.title, d.due_date, d.case_id, c.case_number, c.title AS case_title,"
    " ($4::date - d.due_date) AS days_overdue"
    " FROM deadlines d JOIN cases c ON c.id = d.case_id AND c.tenant_id = d.tenant_id"
    " WHERE d.tenant_id = $1 AND d.due_date >= $2::date AND d.due_date <= $3::date"
    " AND ((d.status = 'pending' AND d.due_date < $4::date) OR"
    " (d.status = 'completed' AND d.completed_at::date > d.due_date)) AND " +
        db::CaseVisible(db::CaseRow{"c"}, 5) + " ORDER BY d.due_date ASC, d.id ASC LIMIT 50"};
const db::Query kDeadlineTotals{"deadline_report_totals", "SELECT" + std::string(kDeadlineCounts) +
                                                              std::string(kDeadlinesInPeriod)};

// Active cases and the period's deadlines per assigned user, joined in full so that a user
// with only one of them is listed too.
const db::Query kWorkload{
    "workload_report",
    "WITH assigned AS (SELECT ca.user_id, ca.case_id, c.status FROM case_assignments ca"
    " JOIN cases c ON c.id = ca.case_id WHERE c.tenant_id = $1 AND " +
        db::CaseVisible(db::CaseRow{"c"}, 5) +
        "),"
        " active AS (SELECT user_id, COUNT(DISTINCT case_id) AS active_cases FROM assigned"
        " WHERE status = 'active' GROUP BY user_id),"
        " work AS (SELECT a.user_id, COUNT(*) AS deadlines,"
        " COUNT(*) FILTER (WHERE d.status = 'pending' AND d.due_date < $4::date) AS overdue,"
        " COUNT(*) FILTER (WHERE d.status = 'completed' AND" +
        InPeriod("d.completed_at") +
        ") AS completed"
        " FROM assigned a JOIN deadlines d ON d.case_id = a.case_id AND d.tenant_id = $1"
        " WHERE d.due_date >= $2::date AND d.due_date <= $3::date AND d.status <> 'struck'"
        " GROUP BY a.user_id)"
        " SELECT COALESCE(active.user_id, work.user_id) AS user_id,"
        " COALESCE(active.active_cases, 0) AS active_cases,"
        " COALESCE(work.deadlines, 0) AS deadlines,"
        " COALESCE(work.overdue, 0) AS overdue, COALESCE(work.completed, 0) AS completed"
        " FROM active FULL OUTER JOIN work ON work.user_id = active.user_id"
        " ORDER BY active_cases DESC, user_id"};

const db::Query kBillingMonthly{
    "billing_report_monthly", "SELECT TO_CHAR(" + kCaseMonth + ", 'YYYY-MM') AS period," +
                                  " COUNT(*) FILTER (WHERE status = 'active') AS cases_active," +
                                  " COUNT(*) FILTER (WHERE " + std::string(kClosed) +
                                  ") AS cases_closed," + " COUNT(*) AS cases_new" + kCasesInPeriod +
                                  " GROUP BY " + kCaseMonth + " ORDER BY " + kCaseMonth};
const db::Query kBillingByType{"billing_report_by_type",
                               "SELECT COALESCE(cases.case_type, 'Sonstiges') AS case_type,"
                               " COUNT(*) FILTER (WHERE status = 'active') AS active,"
                               " COUNT(*) FILTER (WHERE " +
                                   std::string(kClosed) + ") AS closed, COUNT(*) AS total" +
                                   kCasesInPeriod +
                                   " GROUP BY cases.case_type ORDER BY total DESC, case_type"};

db::Params PeriodParams(const core::Uuid& tenant, const ReportPeriod& p) {
  return db::MakeParams(tenant, FormatDate(p.from), FormatDate(p.to));
}

db::Params CaseParams(const core::RequestContext& ctx, const core::Uuid& tenant,
                      const ReportPeriod& p) {
  auto params = PeriodParams(tenant, p);
  params.push_back(db::Viewer(ctx));
  return params;
}

db::Params DeadlineParams(const core::RequestContext& ctx, const core::Uuid& tenant,
                          const ReportPeriod& p) {
  auto params = PeriodParams(tenant, p);
  params.push_back(FormatDate(core::LocalDate(core::DefaultClock().Now())));
  params.push_back(db::Viewer(ctx));
  return params;
}

double ComplianceRate(std::int64_t met, std::int64_t missed) {
  if (met + missed <= 0) return 0;
  return static_cast<double>(met) / static_cast<double>(met + missed) * 100.0;
}

}  // namespace

core::Result<models::CaseReport> ReportingService::CaseReport(const Ctx& ctx, const ReportPeriod& p,
                                                              const core::Uuid& tenant) {
  const auto params = CaseParams(ctx, tenant, p);
  const std::array<db::Statement, 4> statements{{
      db::Piped(kCaseMonthly, params),
      db::Piped(kCaseByType, params),
      db::Piped(kCaseByCourt, params),
      db::Piped(kCaseTotals, params),
  }};
  auto results = pool_->Pipeline(statements);
  models::CaseReport out;
  auto monthly = db::ReadAll<models::CaseStats>(kCaseMonthly, results[0]);
  if (!monthly) return core::Fail(monthly.error().Wrap("case report monthly"));
  out.monthly = std::move(*monthly);
  auto by_type = db::ReadAll<models::CasesByType>(kCaseByType, results[1]);
  if (!by_type) return core::Fail(by_type.error().Wrap("case report by type"));
  out.by_type = std::move(*by_type);
  auto by_court = db::ReadAll<models::CasesByCourt>(kCaseByCourt, results[2]);
  if (!by_court) return core::Fail(by_court.error().Wrap("case report by court"));
  out.by_court = std::move(*by_court);
  auto totals = db::ReadOne<models::CaseReportTotals>(kCaseTotals, results[3]);
  if (!totals) return core::Fail(totals.error().Wrap("case report totals"));
  if (*totals) out.total = **totals;
  return out;
}

core::Result<models::DeadlineReport> ReportingService::DeadlineReport(const Ctx& ctx,
                                                                      const ReportPeriod& p,
                                                                      const core::Uuid& tenant) {
  const auto params = DeadlineParams(ctx, tenant, p);
  const std::array<db::Statement, 3> statements{{
      db::Piped(kDeadlineMonthly, params),
      db::Piped(kDeadlineMissed, params),
      db::Piped(kDeadlineTotals, params),
  }};
  auto results = pool_->Pipeline(statements);
  models::DeadlineReport out;
  auto monthly = db::ReadAll<models::DeadlineCompliance>(kDeadlineMonthly, results[0]);
  if (!monthly) return core::Fail(monthly.error().Wrap("deadline report monthly"));
  out.monthly = std::move(*monthly);
  for (auto& m : out.monthly) m.compliance_rate = ComplianceRate(m.met, m.missed);
  auto missed = db::ReadAll<models::MissedDeadline>(kDeadlineMissed, results[1]);
  if (!missed) return core::Fail(missed.error().Wrap("deadline report missed"));
  out.missed = std::move(*missed);
  auto totals = db::ReadOne<models::DeadlineReportTotals>(kDeadlineTotals, results[2]);
  if (!totals) return core::Fail(totals.error().Wrap("deadline report totals"));
  if (*totals) out.total = **totals;
  out.total.compliance_rate = ComplianceRate(out.total.met, out.total.missed);
  return out;
}

core::Result<models::WorkloadReport> ReportingService::WorkloadReport(const Ctx& ctx,
                                                                      const ReportPeriod& p,
                                                                      const core::Uuid& tenant) {
  auto users =
      db::QueryAll<models::UserWorkload>(*pool_, kWorkload, DeadlineParams(ctx, tenant, p));
  if (!users) return core::Fail(users.error().Wrap("workload report"));
  return models::WorkloadReport{std::move(*users)};
}

core::Result<models::BillingReport> ReportingService::BillingReport(const Ctx& ctx,
                                                                    const ReportPeriod& p,
                                                                    const core::Uuid& tenant) {
  const auto params = CaseParams(ctx, tenant, p);
  const std::array<db::Statement, 2> statements{{
      db::Piped(kBillingMonthly, params),
      db::Piped(kBillingByType, params),
  }};
  auto results = pool_->Pipeline(statements);
  models::BillingReport out;
  auto monthly = db::ReadAll<models::BillingByMonth>(kBillingMonthly, results[0]);
  if (!monthly) return core::Fail(monthly.error().Wrap("billing report monthly"));
  out.monthly = std::move(*monthly);
  auto by_type = db::ReadAll<models::BillingByType>(kBillingByType, results[1]);
  if (!by_type) return core::Fail(by_type.error().Wrap("billing report by type"));
  out.by_type = std::move(*by_type);
  return out;
}

}  // namespace services
