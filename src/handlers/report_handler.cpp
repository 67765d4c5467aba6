#include "handlers/report_handler.hpp"

#include "core/time.hpp"
#include "handlers/helpers.hpp"
#include "handlers/module.hpp"

namespace handlers {
namespace {

// The period, then the report; every failure of the service is the server's.
template <class Report>
core::Status ServeReport(Call& c, std::string_view failure, Report report) {
  auto period = ParseDateRange(c.r, core::DefaultClock().Now());
  if (!period) return Invalid(period.error().message());
  auto out = report(*period, c.tenant);
  if (!out) return InternalError(failure, out.error());
  WriteJSON(c.w, 200, *out);
  return {};
}

}  // namespace

core::Result<services::ReportPeriod> ParseDateRange(const http::Request& r,
                                                    core::Clock::TimePoint now) {
  using namespace std::chrono;
  const year_month_day today = core::LocalDate(now);
  services::ReportPeriod p{(today.year() - years(1)) / today.month() / 1, today};
  for (auto [name, bound] : {std::pair{"from", &p.from}, std::pair{"to", &p.to}}) {
    const std::string value = r.Query(name);
    if (value.empty()) continue;
    auto date = core::Date::Parse(value);
    if (!date) return core::Fail(core::ErrorKind::kInvalid, core::Date::Refusal(name));
    *bound = date->ymd();
  }
  return p;
}

core::Status ReportHandler::Cases(Call& c) {
  return ServeReport(c, "failed to generate case report",
                     [&](const auto& p, const auto& t) { return svc_->CaseReport(c.r.ctx, p, t); });
}

core::Status ReportHandler::Deadlines(Call& c) {
  return ServeReport(c, "failed to generate deadline report", [&](const auto& p, const auto& t) {
    return svc_->DeadlineReport(c.r.ctx, p, t);
  });
}

core::Status ReportHandler::Workload(Call& c) {
  return ServeReport(c, "failed to generate workload report", [&](const auto& p, const auto& t) {
    return svc_->WorkloadReport(c.r.ctx, p, t);
  });
}

core::Status ReportHandler::Billing(Call& c) {
  return ServeReport(c, "failed to generate billing report", [&](const auto& p, const auto& t) {
    return svc_->BillingReport(c.r.ctx, p, t);
  });
}

void ReportHandler::Provide(ServiceRegistry& s) {
  s.Provide<services::ReportingService, db::Pool>();
}

void ReportHandler::Register(Routes& routes, const ServiceRegistry& s) {
  routes.Tag("reports", "Figures per month over a period");
  auto h = std::make_shared<ReportHandler>(s.Get<services::ReportingService>());
  constexpr auto kTen = Scope::kTenant;
  auto period = [](RouteDoc& doc) -> RouteDoc& {
    return doc
        .Query("from", "string",
               "first day (YYYY-MM-DD); default the first of the month a year ago", "date")
        .Query("to", "string", "last day (YYYY-MM-DD), inclusive; default today", "date");
  };
  period(routes.Add({"GET", "/api/reports/cases", kTen}, h, &ReportHandler::Cases))
      .Id("getCaseReport")
      .Description(
          "Cases opened and closed per month within the period, with counts by case type and by "
          "court.")
      .Summary("Cases opened and closed per month, by case type and by court")
      .Answer<models::CaseReport>(200, "the report");
  period(routes.Add({"GET", "/api/reports/deadlines", kTen}, h, &ReportHandler::Deadlines))
      .Id("getDeadlineReport")
      .Description(
          "Per month of the period: deadlines kept, kept late and missed, and the missed ones "
          "themselves.")
      .Summary("Deadline compliance per month and the missed deadlines (at most 50)")
      .Answer<models::DeadlineReport>(200, "the report");
  period(routes.Add({"GET", "/api/reports/workload", kTen}, h, &ReportHandler::Workload))
      .Id("getWorkloadReport")
      .Description("Per assigned member: open cases and pending deadlines within the period.")
      .Summary("Workload per assigned member")
      .Answer<models::WorkloadReport>(200, "the report");
  period(routes.Add({"GET", "/api/reports/billing", kTen, auth::Permission::kManageBilling}, h,
                    &ReportHandler::Billing))
      .Id("getBillingReport")
      .Description(
          "Case counts per month and case type within the period, the basis of the firm's billing.")
      .Summary("Case counts per month and case type, for billing")
      .Answer<models::BillingReport>(200, "the report");
}

}  // namespace handlers
