#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace core {

// An exact decimal with two places, held as a whole number of hundredths: money in cents,
// and percentages such as a tax rate. Sums and products never pass through binary floating
// point, so that an invoice shows what was computed.
struct Decimal {
  std::int64_t hundredths = 0;
  // False when the decoded number had more places than two (it then holds the value rounded),
  // so that a handler can refuse it with a message of its own.
  bool fits = true;

  static constexpr Decimal Units(std::int64_t units) { return Decimal{units * 100}; }
  // In the API description: a JSON number with at most two places.
  static void WriteJsonSchema(json::Writer& w) { w.RawValue(R"({"type":"number"})"); }
  friend bool operator==(Decimal a, Decimal b) { return a.hundredths == b.hundredths; }
  friend auto operator<=>(Decimal a, Decimal b) { return a.hundredths <=> b.hundredths; }
};

// The largest magnitude a Decimal holds: 10^15 units, far above any amount a firm bills,
// and small enough that a product of two stays within 128 bits.
inline constexpr std::int64_t kMaxHundredths = 100'000'000'000'000'000;

// The largest magnitude a rate or an invoice line's amount given in a request may have, far
// below kMaxHundredths: the lines that a 4 MiB body holds, with their tax, stay within a
// Decimal more than tenfold (a larger body bound still meets the sum's own check).
inline constexpr Decimal kMaxHourlyRate = Decimal::Units(1'000'000);
inline constexpr Decimal kMaxItemAmount = Decimal::Units(100'000'000);

// A sum over a tenant's stored rows, whose count nothing bounds: hundredths in 128 bits, up
// to kMaxSumHundredths. Entries of at most 2^31 minutes at kMaxHourlyRate would need some
// 10^20 of them to leave it. Read from numeric text and written like a Decimal.
struct DecimalSum {
  __int128 hundredths = 0;
  static void WriteJsonSchema(json::Writer& w) { w.RawValue(R"({"type":"number"})"); }
  friend bool operator==(DecimalSum a, DecimalSum b) { return a.hundredths == b.hundredths; }
};

inline constexpr __int128 kMaxSumHundredths =
    static_cast<__int128>(1'000'000'000'000'000'000) * 1'000'000'000'000'000'000;  // 10^36

// A decimal literal (JSON number grammar, also PostgreSQL's numeric output: "-12.5", "19",
// "1.5e2"); nullopt when malformed or beyond kMaxHundredths. More than two places give the
// value rounded half away from zero with fits false; trailing zeros do not count ("1.500").
std::optional<Decimal> ParseDecimal(std::string_view text);

// A literal as ParseDecimal reads it, up to kMaxSumHundredths; nullopt also for more than two
// places, since a sum read from the database is rounded to the cent.
std::optional<DecimalSum> ParseDecimalSum(std::string_view text);

// The shortest exact text: "150.5", "100", "0.05", "-3".
std::string FormatDecimal(Decimal d);
std::string FormatDecimal(DecimalSum d);
// Always two places, as amounts are stored: "150.50", "100.00".
std::string FormatDecimalFixed(Decimal d);

// a + b; nullopt beyond kMaxHundredths.
std::optional<Decimal> Add(Decimal a, Decimal b);

// numerator / denominator in hundredths, rounded half away from zero to the hundredth
// (denominator > 0).
Decimal RoundedQuotient(__int128 numerator, __int128 denominator);

// percent of amount (amount × percent / 100), rounded half away from zero to the cent.
Decimal PercentOf(Decimal amount, Decimal percent);

// Zero counts as empty for members left out of JSON when 0.
inline bool IsEmptyValue(Decimal d) { return d.hundredths == 0; }

}  // namespace core

namespace core::json {

// A JSON number; a string or another type does not decode.
bool DecodeValue(const Node& n, Decimal& out);
// Written as a JSON number in its exact shortest form.
void WriteValue(Writer& w, Decimal d);
void WriteValue(Writer& w, DecimalSum d);

}  // namespace core::json
