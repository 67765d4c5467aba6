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
  friend bool operator==(Decimal a, Decimal b) { return a.hundredths == b.hundredths; }
  friend auto operator<=>(Decimal a, Decimal b) { return a.hundredths <=> b.hundredths; }
};

// The largest magnitude a Decimal holds: 10^15 units, far above any amount a firm bills,
// and small enough that a product of two stays within 128 bits.
inline constexpr std::int64_t kMaxHundredths = 100'000'000'000'000'000;

// A decimal literal (JSON number grammar, also PostgreSQL's numeric output: "-12.5", "19",
// "1.5e2"); nullopt when malformed or beyond kMaxHundredths. More than two places give the
// value rounded half away from zero with fits false; trailing zeros do not count ("1.500").
std::optional<Decimal> ParseDecimal(std::string_view text);

// The shortest exact text: "150.5", "100", "0.05", "-3".
std::string FormatDecimal(Decimal d);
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

}  // namespace core::json
