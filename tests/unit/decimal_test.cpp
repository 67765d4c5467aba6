#include "core/decimal.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "services/invoice_service.hpp"

namespace core {
namespace {

TEST(Decimal, ParsesLiteralsExactlyAndFlagsExtraPlaces) {
  struct Case {
    const char* in;
    std::optional<std::int64_t> hundredths;  // nullopt: refused
    bool fits = true;
  };
  const Case cases[] = {
      {"150.5", 15050},
      {"150.50", 15050},
      {"1.500", 150},  // trailing zeros are no extra places
      {"19", 1900},
      {"-3", -300},
      {"0", 0},
      {"-0.00", 0},
      {"1e2", 10000},
      {"1.5E1", 1500},
      {"12345e-2", 12345},
      {"10.005", 1001, false},  // half away from zero
      {"10.004", 1000, false},
      {"-0.005", -1, false},
      {"0.0005", 0, false},
      {"1e-400", 0, false},
      {"1000000000000000", kMaxHundredths},
      {"1000000000000000.01", std::nullopt},
      {"1e400", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1.", std::nullopt},
      {"1e", std::nullopt},
      {"NaN", std::nullopt},
      {"12abc", std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = ParseDecimal(c.in);
    ASSERT_EQ(d.has_value(), c.hundredths.has_value()) << c.in;
    if (!d) continue;
    EXPECT_EQ(d->hundredths, *c.hundredths) << c.in;
    EXPECT_EQ(d->fits, c.fits) << c.in;
  }
}

TEST(Decimal, FormatsTheShortestExactText) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {15050, "150.5"}, {17910, "179.1"}, {10000, "100"}, {5, "0.05"},
      {-300, "-3"},     {-5, "-0.05"},    {0, "0"},       {kMaxHundredths, "1000000000000000"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatDecimal(Decimal{v}), want) << v;
  EXPECT_EQ(FormatDecimalFixed(Decimal{17910}), "179.10");
  EXPECT_EQ(FormatDecimalFixed(Decimal{-5}), "-0.05");
}

// Sums read from the database: far beyond a Decimal, to the cent, written in the same form.
TEST(Decimal, SumsHoldWhatNoDecimalCan) {
  struct Case {
    std::string in;
    std::optional<__int128> hundredths;  // nullopt: refused
    std::string out;                     // the shortest text of the value
  } const cases[] = {
      {"2000000000000000.00", static_cast<__int128>(200'000'000'000'000'000), "2000000000000000"},
      {"71582788233333.33", static_cast<__int128>(7'158'278'823'333'333), "71582788233333.33"},
      {"-0.05", -5, "-0.05"},
      {"0", 0, "0"},
      {"1e34", kMaxSumHundredths, "1" + std::string(34, '0')},
      {"-1e34", -kMaxSumHundredths, "-1" + std::string(34, '0')},
      {"10000000000000000000000000000000000.01", std::nullopt, ""},
      {"1e35", std::nullopt, ""},
      {"1.005", std::nullopt, ""},  // a stored sum is rounded to the cent
      {"abc", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto d = ParseDecimalSum(c.in);
    ASSERT_EQ(d.has_value(), c.hundredths.has_value()) << c.in;
    if (!d) continue;
    EXPECT_TRUE(d->hundredths == *c.hundredths) << c.in;
    EXPECT_EQ(FormatDecimal(*d), c.out) << c.in;
  }
}

TEST(Decimal, InvoiceAmountsRoundTheTaxToTheCent) {
  auto items = [](std::initializer_list<std::int64_t> amounts) {
    std::vector<models::InvoiceItem> out;
    for (auto a : amounts) {
      models::InvoiceItem item;
      item.amount = Decimal{a};
      out.push_back(item);
    }
    return out;
  };
  struct Case {
    std::vector<models::InvoiceItem> items;
    std::int64_t rate, subtotal, tax, total;
  } cases[] = {
      {items({10000, 5050}), 1900, 15050, 2860, 17910},  // 28.595 rounds up
      {items({10000, 5050}), 0, 15050, 0, 15050},
      {items({10000}), 700, 10000, 700, 10700},
      {items({-5050}), 1900, -5050, -960, -6010},  // a credit rounds away from zero too
      {items({1}), 1900, 1, 0, 1},                 // 0.0019 is no cent
      {items({}), 1900, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto a = services::ComputeAmounts(c.items, Decimal{c.rate});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->subtotal.hundredths, c.subtotal);
    EXPECT_EQ(a->tax_amount.hundredths, c.tax) << c.subtotal << " at " << c.rate;
    EXPECT_EQ(a->total.hundredths, c.total);
  }
  EXPECT_FALSE(services::ComputeAmounts(items({kMaxHundredths, 1}), Decimal{0}));
}

}  // namespace
}  // namespace core
