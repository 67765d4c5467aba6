#include "services/fees.hpp"

#include <algorithm>
#include <map>
#include <string>

#include "db/record.hpp"

namespace services::fees {
namespace {

using core::Decimal;
using core::ErrorKind;

constexpr std::int64_t kBaseUpToUnits = 500;

// Later tables first: the first whose day has come applies.
const Schedule* const kLawyerTables[] = {&kLawyers2025, &kLawyers2021, &kLawyers2013};
const Schedule* const kCourtTables[] = {&kCourt2025, &kCourt2021};

const Schedule* InForce(std::span<const Schedule* const> tables, core::Date day) {
  for (const Schedule* s : tables) {
    if (day >= *core::Date::Parse(s->in_force)) return s;
  }
  return nullptr;
}

core::Error Refuse(std::string_view prefix, std::string_view message) {
  return core::Error(ErrorKind::kInvalid, std::string(prefix) + std::string(message));
}

std::string Text(Decimal d) { return core::FormatDecimal(d); }

// "" when value is acceptable as the value of a matter.
std::string ValueFault(const std::optional<Decimal>& value, std::string_view prefix) {
  if (!value) return std::string(prefix) + "value is required";
  if (value->hundredths < 0) return std::string(prefix) + "value must not be negative";
  if (!value->fits) return std::string(prefix) + "value must have at most two decimals";
  return {};
}

std::string DateFault(const core::json::Checked<core::Date>& date, std::string_view prefix,
                      std::string_view member) {
  if (date.Missing()) return std::string(prefix) + std::string(member) + " is required";
  if (!date.value) return core::Date::Refusal(std::string(prefix) + std::string(member));
  return {};
}

Decimal Max(Decimal a, Decimal b) { return a < b ? b : a; }
Decimal Min(Decimal a, Decimal b) { return a < b ? a : b; }

}  // namespace

// § 13 Abs. 1 RVG from 1 June 2025.
const Schedule kLawyers2025{"2025-06-01",
                            5150,
                            {{{2'000, 500, 4150},
                              {10'000, 1'000, 5950},
                              {25'000, 3'000, 5500},
                              {50'000, 5'000, 8600},
                              {200'000, 15'000, 9950},
                              {500'000, 30'000, 14000},
                              {0, 50'000, 17500}}}};
// § 13 Abs. 1 RVG from 1 January 2021.
const Schedule kLawyers2021{"2021-01-01",
                            4900,
                            {{{2'000, 500, 3900},
                              {10'000, 1'000, 5600},
                              {25'000, 3'000, 5200},
                              {50'000, 5'000, 8100},
                              {200'000, 15'000, 9400},
                              {500'000, 30'000, 13200},
                              {0, 50'000, 16500}}}};
// § 13 Abs. 1 RVG from 1 August 2013.
const Schedule kLawyers2013{"2013-08-01",
                            4500,
                            {{{2'000, 500, 3500},
                              {10'000, 1'000, 5100},
                              {25'000, 3'000, 4600},
                              {50'000, 5'000, 7500},
                              {200'000, 15'000, 8500},
                              {500'000, 30'000, 12000},
                              {0, 50'000, 15000}}}};
// § 34 Abs. 1 GKG from 1 June 2025.
const Schedule kCourt2025{"2025-06-01",
                          4000,
                          {{{2'000, 500, 2100},
                            {10'000, 1'000, 2250},
                            {25'000, 3'000, 3050},
                            {50'000, 5'000, 4050},
                            {200'000, 15'000, 14000},
                            {500'000, 30'000, 21000},
                            {0, 50'000, 21000}}}};
// § 34 Abs. 1 GKG from 1 January 2021.
const Schedule kCourt2021{"2021-01-01",
                          3800,
                          {{{2'000, 500, 2000},
                            {10'000, 1'000, 2100},
                            {25'000, 3'000, 2900},
                            {50'000, 5'000, 3800},
                            {200'000, 15'000, 13200},
                            {500'000, 30'000, 19800},
                            {0, 50'000, 19800}}}};

const Schedule* LawyersScheduleFor(core::Date mandate) { return InForce(kLawyerTables, mandate); }
const Schedule* CourtScheduleFor(core::Date filed) { return InForce(kCourtTables, filed); }

Decimal FeeOf(Decimal value, const Schedule& schedule) {
  const std::int64_t v = std::clamp<std::int64_t>(value.hundredths, 0, kMaxValue.hundredths);
  std::int64_t fee = schedule.base_cents;
  std::int64_t lower = kBaseUpToUnits * 100;
  for (const Band& band : schedule.bands) {
    if (v <= lower) break;
    const std::int64_t upper = band.up_to_units == 0 ? v : band.up_to_units * 100;
    const std::int64_t step = band.step_units * 100;
    // Every started step counts.
    const std::int64_t steps = (std::min(v, upper) - lower + step - 1) / step;
    fee += steps * band.raise_cents;
    if (band.up_to_units == 0) break;
    lower = upper;
  }
  return Decimal{fee};
}

Decimal Times(Decimal base, Decimal rate) {
  return core::RoundedQuotient(static_cast<__int128>(base.hundredths) * rate.hundredths, 100);
}

core::Result<models::FeeCalculation> Calculate(const models::FeeRequest& req,
                                               const std::vector<models::FeePosition>& positions,
                                               std::string_view prefix) {
  const std::string pre(prefix);
  if (auto fault = ValueFault(req.value, prefix); !fault.empty()) {
    return core::Fail(ErrorKind::kInvalid, fault);
  }
  if (auto fault = DateFault(req.mandate_date, prefix, "mandate_date"); !fault.empty()) {
    return core::Fail(ErrorKind::kInvalid, fault);
  }
  const Schedule* schedule = LawyersScheduleFor(*req.mandate_date.value);
  if (!schedule) {
    return core::Fail(Refuse(prefix, "mandate_date before " + std::string(kLawyers2013.in_force) +
                                         " is not covered by the fee tables"));
  }
  std::map<std::string, const models::FeePosition*, std::less<>> by_vv;
  const models::FeePosition* increase = nullptr;
  const models::FeePosition* credit = nullptr;
  const models::FeePosition* expenses = nullptr;
  const models::FeePosition* vat = nullptr;
  for (const auto& p : positions) {
    by_vv[p.vv] = &p;
    if (p.kind == "increase") increase = &p;
    if (p.kind == "credit") credit = &p;
    if (p.kind == "expenses") expenses = &p;
    if (p.kind == "vat") vat = &p;
  }
  if (!increase || !credit || !expenses || !vat) {
    return core::Fail(ErrorKind::kInternal, "fee positions incomplete: run the seed data");
  }

  if (req.positions.empty()) return core::Fail(Refuse(prefix, "positions is required"));
  if (req.clients && *req.clients < 1)
    return core::Fail(Refuse(prefix, "clients must be at least 1"));
  // Each fee by value with its rate, in the order asked.
  std::vector<std::pair<const models::FeePosition*, Decimal>> asked;
  for (std::size_t i = 0; i < req.positions.size(); ++i) {
    const auto& in = req.positions[i];
    const std::string name = pre + "positions[" + std::to_string(i) + "]";
    if (in.vv.empty()) return core::Fail(ErrorKind::kInvalid, name + ".vv is required");
    auto found = by_vv.find(in.vv);
    if (found == by_vv.end()) {
      return core::Fail(ErrorKind::kInvalid, name + ".vv: unknown fee position " + in.vv);
    }
    const models::FeePosition& pos = *found->second;
    if (pos.kind != "fee") {
      const char* member = pos.kind == "increase"   ? "clients"
                           : pos.kind == "credit"   ? "credit_business_fee_rate"
                           : pos.kind == "expenses" ? "expenses_flat"
                                                    : "vat";
      return core::Fail(ErrorKind::kInvalid,
                        name + ".vv: " + in.vv + " follows from " + pre + member);
    }
    for (const auto& [seen, rate] : asked) {
      if (seen == &pos) {
        return core::Fail(ErrorKind::kInvalid, name + ".vv: " + in.vv + " is listed twice");
      }
    }
    const Decimal rate = in.rate.value_or(pos.default_rate.value_or(Decimal{}));
    if (!rate.fits)
      return core::Fail(ErrorKind::kInvalid, name + ".rate must have at most two decimals");
    const Decimal lo = pos.min_rate.value_or(rate), hi = pos.max_rate.value_or(rate);
    if (rate < lo || rate > hi) {
      return core::Fail(ErrorKind::kInvalid,
                        lo == hi ? name + ".rate must be " + Text(lo) + " for " + in.vv
                                 : name + ".rate must be between " + Text(lo) + " and " + Text(hi) +
                                       " for " + in.vv);
    }
    const bool reasoned = in.reason && in.reason->find_first_not_of(" \t\r\n") != std::string::npos;
    if (pos.reason_above && rate > *pos.reason_above && !reasoned) {
      return core::Fail(ErrorKind::kInvalid, name + ".reason is required for a rate above " +
                                                 Text(*pos.reason_above) +
                                                 " (extensive or difficult work)");
    }
    if (in.reason && in.reason->size() > 2000) {
      return core::Fail(ErrorKind::kInvalid, name + ".reason must be at most 2000 characters");
    }
    asked.emplace_back(&pos, rate);
  }

  models::FeeCalculation out;
  out.value = Min(*req.value, kMaxValue);
  out.schedule = std::string(schedule->in_force);
  out.base_fee = FeeOf(out.value, *schedule);

  // 0.3 for each further client, together at most the cap.
  Decimal raise;
  if (req.clients && *req.clients > 1) {
    const std::int64_t further = *req.clients - 1;
    const Decimal step = increase->default_rate.value_or(Decimal{});
    const Decimal cap = increase->max_rate.value_or(Decimal{});
    raise = Min(Decimal{step.hundredths * further}, cap);
  }
  // The matter of each line, for the flat rate that is due once per matter; a settlement
  // belongs to the matter of the fees beside it.
  std::string default_matter;
  for (const auto& [pos, rate] : asked) {
    if (pos->matter) {
      default_matter = *pos->matter;
      break;
    }
  }
  std::vector<std::string> matter_of;
  // The procedure fee a credit goes against: its line and its increase, if any.
  std::optional<std::size_t> credit_target;
  for (const auto& [pos, rate] : asked) {
    const std::string matter = pos->matter.value_or(default_matter);
    // No fee is less than the minimum.
    out.fees.push_back({pos->vv, pos->name, rate, out.base_fee, std::nullopt,
                        Max(Times(out.base_fee, rate), kMinimumFee), std::nullopt});
    matter_of.push_back(matter);
    if (!credit_target && pos->increasable && matter != "out_of_court") {
      credit_target = out.fees.size() - 1;
    }
    if (pos->increasable && raise.hundredths > 0) {
      out.fees.push_back({increase->vv, increase->name, raise, out.base_fee, std::nullopt,
                          Times(out.base_fee, raise), pos->vv});
      matter_of.push_back(matter);
    }
  }

  Decimal net;
  for (const auto& line : out.fees) net = *core::Add(net, line.amount);

  if (req.credit_business_fee_rate) {
    const Decimal business = *req.credit_business_fee_rate;
    const std::string member = pre + "credit_business_fee_rate";
    if (!business.fits) {
      return core::Fail(ErrorKind::kInvalid, member + " must have at most two decimals");
    }
    // The business fee's range, raised by at most the increase for further clients.
    const models::FeePosition* fee2300 = nullptr;
    if (auto f = by_vv.find("2300"); f != by_vv.end()) fee2300 = f->second;
    const Decimal lo = fee2300 && fee2300->min_rate ? *fee2300->min_rate : Decimal::Units(0);
    const Decimal hi{(fee2300 && fee2300->max_rate ? fee2300->max_rate->hundredths : 0) +
                     increase->max_rate.value_or(Decimal{}).hundredths};
    if (business < lo || business > hi) {
      return core::Fail(ErrorKind::kInvalid,
                        member + " must be between " + Text(lo) + " and " + Text(hi));
    }
    if (!credit_target) {
      return core::Fail(ErrorKind::kInvalid, member + " needs a procedure fee among the positions");
    }
    // The credited rate in ten-thousandths: the share of the business fee, capped.
    const std::int64_t share = credit->default_rate.value_or(Decimal{}).hundredths;
    const std::int64_t cap = credit->max_rate.value_or(Decimal{}).hundredths * 100;
    const std::int64_t credited = std::min(business.hundredths * share, cap);
    Decimal amount =
        core::RoundedQuotient(static_cast<__int128>(out.base_fee.hundredths) * credited, 10000);
    // Never more than the procedure fee it goes against, with its increase.
    const auto& target = out.fees[*credit_target];
    Decimal against = target.amount;
    if (*credit_target + 1 < out.fees.size() && out.fees[*credit_target + 1].applies_to &&
        *out.fees[*credit_target + 1].applies_to == target.vv) {
      against = *core::Add(against, out.fees[*credit_target + 1].amount);
    }
    amount = Min(amount, against);
    models::FeeLine line{credit->vv,   credit->name, std::nullopt,
                         out.base_fee, std::nullopt, Decimal{-amount.hundredths},
                         target.vv};
    // The rate is shown where it is exact in hundredths (half of 1.25 is not).
    if (credited % 100 == 0) line.rate = Decimal{credited / 100};
    out.credit = line;
    net = *core::Add(net, out.credit->amount);
  }

  if (req.expenses_flat.value_or(true)) {
    const Decimal percent = expenses->percent.value_or(Decimal{});
    const Decimal cap = expenses->cap.value_or(Decimal{});
    std::vector<std::string> order;
    std::map<std::string, std::pair<Decimal, std::string>> sums;  // matter: fees, first fee
    for (std::size_t i = 0; i < out.fees.size(); ++i) {
      auto [it, fresh] = sums.try_emplace(matter_of[i], Decimal{}, out.fees[i].vv);
      if (fresh) order.push_back(matter_of[i]);
      // Of the fees as they arose: the credit does not lower them.
      it->second.first = *core::Add(it->second.first, out.fees[i].amount);
    }
    for (const auto& matter : order) {
      const auto& [sum, first] = sums[matter];
      Decimal amount = Min(core::PercentOf(sum, percent), cap);
      out.expenses.push_back(
          {expenses->vv, expenses->name, std::nullopt, std::nullopt, percent, amount, first});
      net = *core::Add(net, amount);
    }
  }
  out.net = net;
  out.total = net;
  if (req.vat.value_or(true)) {
    const Decimal percent = vat->percent.value_or(Decimal{});
    models::FeeLine line{vat->vv,      vat->name, std::nullopt,
                         std::nullopt, percent,   core::PercentOf(net, percent),
                         std::nullopt};
    out.total = *core::Add(net, line.amount);
    out.vat = line;
  }
  return out;
}

core::Result<models::CourtFee> CourtFee(const models::CourtFeeRequest& req, core::Date today) {
  if (auto fault = ValueFault(req.value, ""); !fault.empty()) {
    return core::Fail(ErrorKind::kInvalid, fault);
  }
  const Decimal rate = req.fee_rate.value_or(Decimal::Units(3));
  if (!rate.fits) return core::Fail(ErrorKind::kInvalid, "fee_rate must have at most two decimals");
  if (rate.hundredths <= 0 || rate > Decimal::Units(10)) {
    return core::Fail(ErrorKind::kInvalid, "fee_rate must be above 0 and at most 10");
  }
  if (!req.filing_date.value && !req.filing_date.Missing()) {
    return core::Fail(ErrorKind::kInvalid, core::Date::Refusal("filing_date"));
  }
  const Schedule* schedule = CourtScheduleFor(req.filing_date.value.value_or(today));
  if (!schedule) {
    return core::Fail(ErrorKind::kInvalid, "filing_date before " +
                                               std::string(kCourt2021.in_force) +
                                               " is not covered by the fee tables");
  }
  models::CourtFee out;
  out.value = Min(*req.value, kMaxValue);
  out.schedule = std::string(schedule->in_force);
  out.base_fee = FeeOf(out.value, *schedule);
  out.fee_rate = rate;
  out.amount = Max(Times(out.base_fee, rate), kMinimumFee);
  return out;
}

}  // namespace services::fees

namespace services {
namespace {

const db::Query kPositions{
    "fee_positions", db::Select<models::FeePosition>("FROM fee_positions ORDER BY sort_order, vv")};

}  // namespace

core::Result<std::vector<models::FeePosition>> FeeService::Positions() {
  auto rows = db::QueryAll<models::FeePosition>(*pool_, kPositions);
  if (!rows) return core::Fail(rows.error().Wrap("list fee positions"));
  return rows;
}

core::Result<models::FeeCalculation> FeeService::Calculate(const models::FeeRequest& request,
                                                           std::string_view prefix) {
  auto positions = Positions();
  if (!positions) return core::Fail(positions.error());
  return fees::Calculate(request, *positions, prefix);
}

}  // namespace services
