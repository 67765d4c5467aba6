#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "core/json.hpp"

namespace models {

// A position of the lawyers' fee schedule as shipped in fee_positions: what a fee by value
// is (its rate or rate range), or the parameters of the increase, credit, flat rate and VAT.
struct FeePosition {
  std::string vv;
  std::string name;
  std::string kind;  // "fee", "increase", "credit", "expenses", "vat"
  std::optional<std::string> matter;
  std::optional<core::Decimal> min_rate;
  std::optional<core::Decimal> max_rate;
  std::optional<core::Decimal> default_rate;
  std::optional<core::Decimal> reason_above;
  bool increasable = false;
  std::optional<core::Decimal> percent;
  std::optional<core::Decimal> cap;

  static constexpr auto Fields() {
    using T = FeePosition;
    return std::tuple{
        TARVO_FIELD(vv),           TARVO_FIELD(name),         TARVO_FIELD(kind),
        TARVO_FIELD(matter),       TARVO_FIELD(min_rate),     TARVO_FIELD(max_rate),
        TARVO_FIELD(default_rate), TARVO_FIELD(reason_above), TARVO_FIELD(increasable),
        TARVO_FIELD(percent),      TARVO_FIELD(cap)};
  }
};

// One fee asked for: its schedule number and rate (the position's own rate when left out);
// a rate above the position's threshold needs the reason (extensive or difficult work).
struct FeePositionInput {
  std::string vv;
  std::optional<core::Decimal> rate;
  std::optional<std::string> reason;

  static constexpr auto Fields() {
    using T = FeePositionInput;
    return std::tuple{TARVO_FIELD(vv), TARVO_FIELD(rate), TARVO_FIELD(reason)};
  }
};

// The body of a fee calculation, also the "fees" member of a new invoice. The schedule in
// force on mandate_date applies; clients above 1 raise the procedure and business fees;
// credit_business_fee_rate is the rate of a business fee charged before court, half of which
// (at most 0.75) is credited against the procedure fee. Flat expenses and VAT are on unless
// set false.
struct FeeRequest {
  std::optional<core::Decimal> value;
  core::json::Checked<core::Date> mandate_date;
  std::vector<FeePositionInput> positions;
  std::optional<int> clients;
  std::optional<core::Decimal> credit_business_fee_rate;
  std::optional<bool> expenses_flat;
  std::optional<bool> vat;

  static constexpr auto Fields() {
    using T = FeeRequest;
    return std::tuple{TARVO_FIELD(value),
                      TARVO_FIELD(mandate_date),
                      TARVO_FIELD(positions),
                      TARVO_FIELD(clients),
                      TARVO_FIELD(credit_business_fee_rate),
                      TARVO_FIELD(expenses_flat),
                      TARVO_FIELD(vat)};
  }
};

// One line of a calculation: a fee (rate × base fee), the increase for further clients, the
// credit (negative), the flat expenses or the VAT; amounts rounded half up to the cent.
struct FeeLine {
  std::string vv;
  std::string name;
  std::optional<core::Decimal> rate;
  std::optional<core::Decimal> base_fee;
  // Of the fees (flat expenses) or of the net amount (VAT).
  std::optional<core::Decimal> percent;
  core::Decimal amount;
  // The fee an increase or a credit belongs to.
  std::optional<std::string> applies_to;

  static constexpr auto Fields() {
    using core::json::kOmitEmpty;
    using T = FeeLine;
    return std::tuple{TARVO_FIELD(vv),
                      TARVO_FIELD(name),
                      TARVO_FIELD(rate, kOmitEmpty),
                      TARVO_FIELD(base_fee, kOmitEmpty),
                      TARVO_FIELD(percent, kOmitEmpty),
                      TARVO_FIELD(amount),
                      TARVO_FIELD(applies_to, kOmitEmpty)};
  }
};

// The answer of a fee calculation. value is the value the fees were computed on (capped);
// schedule names the fee table applied by the day it came into force ("2025-06-01"). fees are the
// fee lines with their increases; expenses the flat rate of each matter the fees belong to; net the
// sum of fees, credit and expenses; vat the tax on it, total the sum of both.
struct FeeCalculation {
  core::Decimal value;
  std::string schedule;
  core::Decimal base_fee;
  std::vector<FeeLine> fees;
  std::optional<FeeLine> credit;
  std::vector<FeeLine> expenses;
  core::Decimal net;
  std::optional<FeeLine> vat;
  core::Decimal total;

  static constexpr auto Fields() {
    using core::json::kOmitEmpty;
    using T = FeeCalculation;
    return std::tuple{
        TARVO_FIELD(value), TARVO_FIELD(schedule),           TARVO_FIELD(base_fee),
        TARVO_FIELD(fees),  TARVO_FIELD(credit, kOmitEmpty), TARVO_FIELD(expenses, kOmitEmpty),
        TARVO_FIELD(net),   TARVO_FIELD(vat, kOmitEmpty),    TARVO_FIELD(total)};
  }
};

// The body of a court fee calculation: the value and the fee rate of the cost schedule
// (3.0 for proceedings of first instance in general); filing_date picks the table in force
// when the proceedings began, today's when left out.
struct CourtFeeRequest {
  std::optional<core::Decimal> value;
  std::optional<core::Decimal> fee_rate;
  core::json::Checked<core::Date> filing_date;

  static constexpr auto Fields() {
    using T = CourtFeeRequest;
    return std::tuple{TARVO_FIELD(value), TARVO_FIELD(fee_rate), TARVO_FIELD(filing_date)};
  }
};

struct CourtFee {
  core::Decimal value;
  std::string schedule;
  core::Decimal base_fee;
  core::Decimal fee_rate;
  core::Decimal amount;

  static constexpr auto Fields() {
    using T = CourtFee;
    return std::tuple{TARVO_FIELD(value), TARVO_FIELD(schedule), TARVO_FIELD(base_fee),
                      TARVO_FIELD(fee_rate), TARVO_FIELD(amount)};
  }
};

}  // namespace models
