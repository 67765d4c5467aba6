#include "handlers/billing_rate_handler.hpp"

#include "handlers/helpers.hpp"
#include "handlers/module.hpp"

namespace handlers {
namespace {

constexpr std::size_t kMaxCurrencyLength = 10;

struct RateList {
  std::optional<std::vector<models::BillingRate>> billing_rates;
  static constexpr auto Fields() {
    using T = RateList;
    return std::tuple{TARVO_FIELD(billing_rates)};
  }
};

// The 400 message for a new rate, empty when it is acceptable.
std::string InputError(const models::UpsertBillingRateInput& in) {
  if (auto msg = MoneyError("rate", in.rate, core::kMaxHourlyRate); !msg.empty()) return msg;
  if (in.valid_from.Missing()) return "valid_from is required";
  if (auto msg = FirstRefusal(in.valid_from, in.valid_to); !msg.empty()) return std::string(msg);
  if (in.valid_to.value && *in.valid_to.value < *in.valid_from.value) {
    return "valid_to must not be before valid_from";
  }
  return ValidateStringLength("currency", in.currency, kMaxCurrencyLength);
}

}  // namespace

core::Status BillingRateHandler::List(Call& c) {
  auto list = svc_->List(c.r.ctx, c.tenant);
  if (!list) return InternalError("failed to list billing rates", list.error());
  WriteJSON(c.w, 200, RateList{OrNull(std::move(*list))});
  return {};
}

core::Status BillingRateHandler::Upsert(Call& c) {
  models::UpsertBillingRateInput in;
  if (!DecodeBody(c.r, in)) return Invalid("invalid JSON body");
  if (auto msg = InputError(in); !msg.empty()) return Invalid(msg);
  auto rate = svc_->Upsert(c.r.ctx, c.tenant, in);
  if (!rate) return Refusal(rate.error(), "failed to upsert billing rate");
  WriteJSON(c.w, 200, *rate);
  return {};
}

void BillingRateHandler::Provide(ServiceRegistry& s) {
  s.Provide<services::BillingRateService, db::Pool, services::AuditService>();
}

void BillingRateHandler::Register(Routes& routes, const ServiceRegistry& s) {
  routes.Tag("billing-rates", "Hourly rates with their periods of validity");
  auto h = std::make_shared<BillingRateHandler>(s.Get<services::BillingRateService>());
  constexpr auto kTen = Scope::kTenant;
  constexpr auto kBilling = auth::Permission::kManageBilling;
  routes.Add({"GET", "/api/billing-rates", kTen, kBilling}, h, &BillingRateHandler::List)
      .Id("listBillingRates")
      .Description(
          "The tenant's hourly rates, per user or for the firm, with the days they are valid.")
      .Summary("The tenant's hourly rates with their periods of validity")
      .Answer<RateList>(200, "the rates (null for none)");
  routes.Add({"PUT", "/api/billing-rates", kTen, kBilling}, h, &BillingRateHandler::Upsert)
      .Id("setBillingRate")
      .Description(
          "Sets an hourly rate from a day on; the open rate of the same user (or of the firm) ends "
          "the day before.")
      .Required({"rate", "valid_from"})
      .MaxLength("currency", kMaxCurrencyLength)
      .Summary("Set a rate from a day on: the open rate of the same kind ends that day")
      .Body<models::UpsertBillingRateInput>("rate and valid_from (YYYY-MM-DD) are required")
      .Answer<models::BillingRate>(200, "the new rate");
}

}  // namespace handlers
