#include "services/fees.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>

namespace services::fees {
namespace {

using core::Decimal;

struct Row {
  std::int64_t value_units;
  const char* fee;
};

// The fee tables as published (Anlage 2 RVG of 2025, 2021 and 2013; Anlage 2 GKG of 2025), row
// by row. Of the court table of 2021 only the rows up to 6,000 € were at hand; its further rows
// follow the step rule of § 34 Abs. 1 GKG in the version of 2021.
const Row kLawyers2025Rows[] = {
    {500, "51.50"},      {1000, "93"},     {1500, "134.50"},    {2000, "176"},
    {3000, "235.50"},    {4000, "295"},    {5000, "354.50"},    {6000, "414"},
    {7000, "473.50"},    {8000, "533"},    {9000, "592.50"},    {10000, "652"},
    {13000, "707"},      {16000, "762"},   {19000, "817"},      {22000, "872"},
    {25000, "927"},      {30000, "1013"},  {35000, "1099"},     {40000, "1185"},
    {45000, "1271"},     {50000, "1357"},  {65000, "1456.50"},  {80000, "1556"},
    {95000, "1655.50"},  {110000, "1755"}, {125000, "1854.50"}, {140000, "1954"},
    {155000, "2053.50"}, {170000, "2153"}, {185000, "2252.50"}, {200000, "2352"},
    {230000, "2492"},    {260000, "2632"}, {290000, "2772"},    {320000, "2912"},
    {350000, "3052"},    {380000, "3192"}, {410000, "3332"},    {440000, "3472"},
    {470000, "3612"},    {500000, "3752"},
};
const Row kLawyers2021Rows[] = {
    {500, "49"},      {1000, "88"},     {1500, "127"},    {2000, "166"},    {3000, "222"},
    {4000, "278"},    {5000, "334"},    {6000, "390"},    {7000, "446"},    {8000, "502"},
    {9000, "558"},    {10000, "614"},   {13000, "666"},   {16000, "718"},   {19000, "770"},
    {22000, "822"},   {25000, "874"},   {30000, "955"},   {35000, "1036"},  {40000, "1117"},
    {45000, "1198"},  {50000, "1279"},  {65000, "1373"},  {80000, "1467"},  {95000, "1561"},
    {110000, "1655"}, {125000, "1749"}, {140000, "1843"}, {155000, "1937"}, {170000, "2031"},
    {185000, "2125"}, {200000, "2219"}, {230000, "2351"}, {260000, "2483"}, {290000, "2615"},
    {320000, "2747"}, {350000, "2879"}, {380000, "3011"}, {410000, "3143"}, {440000, "3275"},
    {470000, "3407"}, {500000, "3539"},
};
const Row kLawyers2013Rows[] = {
    {500, "45"},      {1000, "80"},     {1500, "115"},    {2000, "150"},    {3000, "201"},
    {4000, "252"},    {5000, "303"},    {6000, "354"},    {7000, "405"},    {8000, "456"},
    {9000, "507"},    {10000, "558"},   {13000, "604"},   {16000, "650"},   {19000, "696"},
    {22000, "742"},   {25000, "788"},   {30000, "863"},   {35000, "938"},   {40000, "1013"},
    {45000, "1088"},  {50000, "1163"},  {65000, "1248"},  {80000, "1333"},  {95000, "1418"},
    {110000, "1503"}, {125000, "1588"}, {140000, "1673"}, {155000, "1758"}, {170000, "1843"},
    {185000, "1928"}, {200000, "2013"}, {230000, "2133"}, {260000, "2253"}, {290000, "2373"},
    {320000, "2493"}, {350000, "2613"}, {380000, "2733"}, {410000, "2853"}, {440000, "2973"},
    {470000, "3093"}, {500000, "3213"},
};
const Row kCourt2025Rows[] = {
    {500, "40"},       {1000, "61"},      {1500, "82"},      {2000, "103"},     {3000, "125.50"},
    {4000, "148"},     {5000, "170.50"},  {6000, "193"},     {7000, "215.50"},  {8000, "238"},
    {9000, "260.50"},  {10000, "283"},    {13000, "313.50"}, {16000, "344"},    {19000, "374.50"},
    {22000, "405"},    {25000, "435.50"}, {30000, "476"},    {35000, "516.50"}, {40000, "557"},
    {45000, "597.50"}, {50000, "638"},    {65000, "778"},    {80000, "918"},    {95000, "1058"},
    {110000, "1198"},  {125000, "1338"},  {140000, "1478"},  {155000, "1618"},  {170000, "1758"},
    {185000, "1898"},  {200000, "2038"},  {230000, "2248"},  {260000, "2458"},  {290000, "2668"},
    {320000, "2878"},  {350000, "3088"},  {380000, "3298"},  {410000, "3508"},  {440000, "3718"},
    {470000, "3928"},  {500000, "4138"},
};
const Row kCourt2021Rows[] = {
    {500, "38"},      {1000, "58"},     {1500, "78"},     {2000, "98"},     {3000, "119"},
    {4000, "140"},    {5000, "161"},    {6000, "182"},    {7000, "203"},    {8000, "224"},
    {9000, "245"},    {10000, "266"},   {13000, "295"},   {16000, "324"},   {19000, "353"},
    {22000, "382"},   {25000, "411"},   {30000, "449"},   {35000, "487"},   {40000, "525"},
    {45000, "563"},   {50000, "601"},   {65000, "733"},   {80000, "865"},   {95000, "997"},
    {110000, "1129"}, {125000, "1261"}, {140000, "1393"}, {155000, "1525"}, {170000, "1657"},
    {185000, "1789"}, {200000, "1921"}, {230000, "2119"}, {260000, "2317"}, {290000, "2515"},
    {320000, "2713"}, {350000, "2911"}, {380000, "3109"}, {410000, "3307"}, {440000, "3505"},
    {470000, "3703"}, {500000, "3901"},
};

std::string Fee(std::int64_t units, const Schedule& s) {
  return core::FormatDecimal(FeeOf(Decimal::Units(units), s));
}

std::string Plain(const char* published) {
  auto d = core::ParseDecimal(published);
  return d ? core::FormatDecimal(*d) : "?";
}

TEST(Fees, EveryPublishedRowAndTheStepStartedJustAboveIt) {
  struct Table {
    const char* name;
    const Schedule& schedule;
    std::span<const Row> rows;
  } const tables[] = {{"lawyers 2025", kLawyers2025, kLawyers2025Rows},
                      {"lawyers 2021", kLawyers2021, kLawyers2021Rows},
                      {"lawyers 2013", kLawyers2013, kLawyers2013Rows},
                      {"court 2025", kCourt2025, kCourt2025Rows},
                      {"court 2021", kCourt2021, kCourt2021Rows}};
  for (const auto& t : tables) {
    SCOPED_TRACE(t.name);
    ASSERT_EQ(t.rows.size(), 42u);
    for (std::size_t i = 0; i < t.rows.size(); ++i) {
      const Row& row = t.rows[i];
      EXPECT_EQ(Fee(row.value_units, t.schedule), Plain(row.fee)) << row.value_units;
      // A cent above a row's limit starts the next step: the next row's fee.
      if (i + 1 < t.rows.size()) {
        Decimal above{row.value_units * 100 + 1};
        EXPECT_EQ(core::FormatDecimal(FeeOf(above, t.schedule)), Plain(t.rows[i + 1].fee))
            << row.value_units << ".01";
      }
    }
    // Up to 500 € the base fee; nothing is below it, not even a value of 0.
    EXPECT_EQ(Fee(0, t.schedule), Plain(t.rows[0].fee));
    EXPECT_EQ(Fee(1, t.schedule), Plain(t.rows[0].fee));
  }
}

TEST(Fees, AboveTheTablesPerFiftyThousandUpToTheCap) {
  struct Case {
    const Schedule& schedule;
    std::int64_t value_units;
    const char* fee;
  } const cases[] = {
      {kLawyers2025, 500'001, "3927"},  // one started step of 50,000 € at 175 €
      {kLawyers2025, 550'000, "3927"},
      {kLawyers2025, 550'001, "4102"},
      {kLawyers2025, 30'000'000, "107002"},
      {kLawyers2025, 45'000'000, "107002"},  // the value counts up to 30 M €
      {kLawyers2021, 30'000'000, "100889"},
      {kLawyers2021, 1'000'000, "5189"},
      {kCourt2025, 550'000, "4348"},
      {kCourt2025, 30'000'000, "128038"},
      {kCourt2025, 100'000'000, "128038"},
      {kCourt2021, 30'000'000, "120721"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fee(c.value_units, c.schedule), c.fee) << c.schedule.in_force << " " << c.value_units;
  }
}

TEST(Fees, TheTableFollowsTheDay) {
  struct Case {
    const char* day;
    const Schedule* lawyers;
    const Schedule* court;
  } const cases[] = {
      {"2025-06-01", &kLawyers2025, &kCourt2025}, {"2026-12-31", &kLawyers2025, &kCourt2025},
      {"2025-05-31", &kLawyers2021, &kCourt2021}, {"2021-01-01", &kLawyers2021, &kCourt2021},
      {"2020-12-31", &kLawyers2013, nullptr},     {"2013-08-01", &kLawyers2013, nullptr},
      {"2013-07-31", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto day = *core::Date::Parse(c.day);
    EXPECT_EQ(LawyersScheduleFor(day), c.lawyers) << c.day;
    EXPECT_EQ(CourtScheduleFor(day), c.court) << c.day;
  }
}

TEST(Fees, RatesRoundHalfUpToTheCentExactly) {
  struct Case {
    std::int64_t base_cents, rate_hundredths, cents;
  } const cases[] = {
      {26125, 130, 33963},               // 339.625: a binary double would hold 339.62499…
      {35450, 130, 46085},               // 1.3 × 354.50
      {13450, 65, 8743},                 // 87.425
      {5150, 30, 1545},    {100, 1, 1},  // 0.01 × 1.00 = 0.0100
      {150, 33, 50},                     // 0.495
      {149, 33, 49},                     // 0.4917
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Times(Decimal{c.base_cents}, Decimal{c.rate_hundredths}).hundredths, c.cents)
        << c.base_cents << " x " << c.rate_hundredths;
  }
}

TEST(Fees, CourtFeeRateMinimumAndRefusals) {
  const auto today = *core::Date::Parse("2026-03-01");
  auto fee = [&](std::optional<std::int64_t> value_cents, std::optional<std::int64_t> rate,
                 const char* filed = nullptr) {
    models::CourtFeeRequest r;
    if (value_cents) r.value = Decimal{*value_cents};
    if (rate) r.fee_rate = Decimal{*rate};
    if (filed) {
      r.filing_date.value = core::Date::Parse(filed);
      if (!r.filing_date.value) r.filing_date.refusal = "x";
    }
    auto out = CourtFee(r, today);
    return out ? core::FormatDecimal(out->amount) + " " + out->schedule : out.error().message();
  };
  EXPECT_EQ(fee(500000, std::nullopt), "511.5 2025-06-01");     // 3.0 × 170.50
  EXPECT_EQ(fee(500000, 300, "2024-02-01"), "483 2021-01-01");  // 3.0 × 161
  EXPECT_EQ(fee(50000, 25), "15 2025-06-01");                   // 0.25 × 40 = 10: the minimum
  EXPECT_EQ(fee(std::nullopt, 300), "value is required");
  EXPECT_EQ(fee(-1, 300), "value must not be negative");
  EXPECT_EQ(fee(500000, 0), "fee_rate must be above 0 and at most 10");
  EXPECT_EQ(fee(500000, 1001), "fee_rate must be above 0 and at most 10");
  EXPECT_EQ(fee(500000, 300, "2020-12-31"),
            "filing_date before 2021-01-01 is not covered by the fee tables");
  EXPECT_EQ(fee(500000, 300, "31.12.2025"), "invalid filing_date (use YYYY-MM-DD)");
}

}  // namespace
}  // namespace services::fees
