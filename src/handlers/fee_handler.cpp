#include "handlers/fee_handler.hpp"

#include <ctime>

#include "core/clock.hpp"
#include "handlers/helpers.hpp"
#include "handlers/module.hpp"

namespace handlers {
namespace {

// The clock's date in the server's zone.
core::Date LocalToday() {
  std::time_t t = std::chrono::system_clock::to_time_t(core::DefaultClock().Now());
  std::tm local{};
  localtime_r(&t, &local);
  auto day = core::Date::From(std::chrono::year_month_day{std::chrono::year{local.tm_year + 1900},
                                                          std::chrono::month(local.tm_mon + 1),
                                                          std::chrono::day(local.tm_mday)});
  return day ? *day : *core::Date::Parse("1970-01-01");
}

}  // namespace

core::Status FeeHandler::Calculate(Call& c) {
  models::FeeRequest in;
  if (!DecodeBody(c.r, in)) return Invalid("invalid JSON body");
  auto out = svc_->Calculate(in);
  if (!out) return Refusal(out.error(), "failed to calculate fees");
  WriteJSON(c.w, 200, *out);
  return {};
}

core::Status FeeHandler::Court(Call& c) {
  models::CourtFeeRequest in;
  if (!DecodeBody(c.r, in)) return Invalid("invalid JSON body");
  auto out = services::fees::CourtFee(in, LocalToday());
  if (!out) return Invalid(out.error().message());
  WriteJSON(c.w, 200, *out);
  return {};
}

void FeeHandler::Provide(ServiceRegistry& s) { s.Provide<services::FeeService, db::Pool>(); }

void FeeHandler::Register(Routes& routes, const ServiceRegistry& s) {
  routes.Tag("fees", "Statutory lawyers' and court fees by the value of a matter");
  auto h = std::make_shared<FeeHandler>(s.Get<services::FeeService>());
  constexpr auto kTen = Scope::kTenant;
  routes.Add({"POST", "/api/fees/calculate", kTen}, h, &FeeHandler::Calculate)
      .Id("calculateFees")
      .Description(
          "Computes the statutory fees of a matter from its value and the fee positions, by the "
          "schedule in force on the mandate date; stores nothing.")
      .Required({"value", "mandate_date", "positions"})
      .Summary(
          "The statutory fees of a matter by value: each fee position with its base fee, rate "
          "and amount, the increase for further clients, the credit of a business fee, the flat "
          "expenses, VAT and the total, exact to the cent")
      .Body<models::FeeRequest>("value, mandate_date (YYYY-MM-DD) and positions are required")
      .Answer<models::FeeCalculation>(200, "the calculation");
  routes.Add({"POST", "/api/fees/court", kTen}, h, &FeeHandler::Court)
      .Id("calculateCourtFee")
      .Description("Computes the court fee of a value at a fee rate; stores nothing.")
      .Required({"value"})
      .Summary("The court fee of a value at a fee rate (3.0 unless given)")
      .Body<models::CourtFeeRequest>("value is required")
      .Answer<models::CourtFee>(200, "the court fee");
}

}  // namespace handlers
