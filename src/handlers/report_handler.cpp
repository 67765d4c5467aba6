#include "handlers/report_handler.hpp"

#include "core/time.hpp"
#include "handlers/helpers.hpp"
#include "handlers/module.hpp"

namespace handlers {
namespace {

// Tenant and period, then the report; every failure of the service is the server's.
template <class Report>
void Serve(http::Request& r, http::ResponseWriter& w, std::string_view failure, Report report) {
  auto tenant = RequireTenant(r, w, 403);
  if (!tenant) return;
  auto period = ParseDateRange(r, core::DefaultClock().Now());
  if (!period) return WriteError(w, 400, period.error().message());
  auto out = report(*period, *tenant);
  if (!out) return InternalError(w, failure, out.error());
  WriteJSON(w, 200, *out);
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

void ReportHandler::Cases(http::Request& r, http::ResponseWriter& w) {
  Serve(r, w, "failed to generate case report",
        [&](const auto& p, const auto& t) { return svc_->CaseReport(r.ctx, p, t); });
}

void ReportHandler::Deadlines(http::Request& r, http::ResponseWriter& w) {
  Serve(r, w, "failed to generate deadline report",
        [&](const auto& p, const auto& t) { return svc_->DeadlineReport(r.ctx, p, t); });
}

void ReportHandler::Workload(http::Request& r, http::ResponseWriter& w) {
  Serve(r, w, "failed to generate workload report",
        [&](const auto& p, const auto& t) { return svc_->WorkloadReport(r.ctx, p, t); });
}

void ReportHandler::Billing(http::Request& r, http::ResponseWriter& w) {
  Serve(r, w, "failed to generate billing report",
        [&](const auto& p, const auto& t) { return svc_->BillingReport(r.ctx, p, t); });
}

void ReportHandler::Register(Routes& routes, const Services& s) {
  auto h = std::make_shared<ReportHandler>(s.reporting);
  constexpr auto kTen = Scope::kTenant;
  auto period = [](RouteDoc& doc) -> RouteDoc& {
    return doc
        .Query("from", "string",
               "first day (YYYY-MM-DD); default the first of the month a year ago", "date")
        .Query("to", "string", "last day (YYYY-MM-DD), inclusive; default today", "date");
  };
  period(routes.Add({"GET", "/api/reports/cases", kTen}, h, &ReportHandler::Cases))
      .Summary("Cases opened and closed per month, by case type and by court")
      .Answer<models::CaseReport>(200, "the report");
  period(routes.Add({"GET", "/api/reports/deadlines", kTen}, h, &ReportHandler::Deadlines))
      .Summary("Deadline compliance per month and the missed deadlines (at most 50)")
      .Answer<models::DeadlineReport>(200, "the report");
  period(routes.Add({"GET", "/api/reports/workload", kTen}, h, &ReportHandler::Workload))
      .Summary("Workload per assigned member")
      .Answer<models::WorkloadReport>(200, "the report");
  period(routes.Add({"GET", "/api/reports/billing", kTen, auth::Permission::kManageBilling}, h,
                    &ReportHandler::Billing))
      .Summary("Case counts per month and case type, for billing")
      .Answer<models::BillingReport>(200, "the report");
}

}  // namespace handlers
