#include "core/decimal.hpp"

#include <cstdlib>
#include <utility>

namespace core {
namespace {

constexpr __int128 kMax = kMaxHundredths;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The literal in hundredths and whether it had at most two places, for magnitudes up to max
// (below 10^max_digits); nullopt when malformed or beyond max.
std::optional<std::pair<__int128, bool>> ParseHundredths(std::string_view s, __int128 max,
                                                         std::int64_t max_digits) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  // The significant digits, and how many of them stand after the decimal point.
  std::string digits;
  std::int64_t scale = 0;
  std::size_t int_start = i;
  while (i < s.size() && IsDigit(s[i])) digits += s[i++];
  bool any = i > int_start;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t frac_start = i;
    while (i < s.size() && IsDigit(s[i])) digits += s[i++];
    if (i == frac_start) return std::nullopt;
    scale = static_cast<std::int64_t>(i - frac_start);
    any = true;
  }
  if (!any) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) exp_negative = s[i++] == '-';
    std::size_t exp_start = i;
    std::int64_t exp = 0;
    while (i < s.size() && IsDigit(s[i])) {
      // Beyond a few thousand the value is zero or out of range either way.
      if (exp < 100000) exp = exp * 10 + (s[i] - '0');
      ++i;
    }
    if (i == exp_start) return std::nullopt;
    scale += exp_negative ? exp : -exp;
  }
  if (i != s.size()) return std::nullopt;

  std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return std::pair<__int128, bool>{0, true};
  digits.erase(0, first);
  // value = digits × 10^-scale; in hundredths: digits × 10^(2 - scale).
  std::int64_t shift = 2 - scale;
  if (static_cast<std::int64_t>(digits.size()) + shift > max_digits) return std::nullopt;
  bool fits = true;
  __int128 value = 0;
  if (shift >= 0) {
    for (char c : digits) value = value * 10 + (c - '0');
    for (std::int64_t k = 0; k < shift; ++k) value *= 10;
  } else {
    // The places beyond the second are cut off and decide the rounding.
    auto keep = static_cast<std::int64_t>(digits.size()) + shift;
    for (std::int64_t k = 0; k < keep; ++k) value = value * 10 + (digits[k] - '0');
    std::string_view rest = std::string_view(digits).substr(keep > 0 ? keep : 0);
    bool leading_zeros = keep < 0;  // digits start below the cut by -keep places
    fits = rest.find_first_not_of('0') == std::string_view::npos;
    if (!fits && !leading_zeros && rest[0] >= '5') ++value;
  }
  if (value > max) return std::nullopt;
  return std::pair{negative ? -value : value, fits};
}

}  // namespace

std::optional<Decimal> ParseDecimal(std::string_view s) {
  auto parsed = ParseHundredths(s, kMax, 18);
  if (!parsed) return std::nullopt;
  Decimal d{static_cast<std::int64_t>(parsed->first)};
  d.fits = parsed->second;
  return d;
}

std::optional<DecimalSum> ParseDecimalSum(std::string_view s) {
  auto parsed = ParseHundredths(s, kMaxSumHundredths, 37);
  if (!parsed || !parsed->second) return std::nullopt;
  return DecimalSum{parsed->first};
}

namespace {

// Sign and whole units of a number of hundredths, and its two places.
std::pair<std::string, unsigned> Split(__int128 v) {
  std::string out;
  if (v < 0) out += '-';
  auto mag =
      v < 0 ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  const auto frac = static_cast<unsigned>(mag % 100);
  unsigned __int128 units = mag / 100;
  std::string digits;
  do {
    digits += static_cast<char>('0' + static_cast<int>(units % 10));
    units /= 10;
  } while (units != 0);
  out.append(digits.rbegin(), digits.rend());
  return {out, frac};
}

std::string Shortest(__int128 hundredths) {
  auto [out, frac] = Split(hundredths);
  if (frac != 0) {
    out += '.';
    out += static_cast<char>('0' + frac / 10);
    if (frac % 10 != 0) out += static_cast<char>('0' + frac % 10);
  }
  return out;
}

}  // namespace

std::string FormatDecimalFixed(Decimal d) {
  auto [out, frac] = Split(d.hundredths);
  out += '.';
  out += static_cast<char>('0' + frac / 10);
  out += static_cast<char>('0' + frac % 10);
  return out;
}

std::string FormatDecimal(Decimal d) { return Shortest(d.hundredths); }
std::string FormatDecimal(DecimalSum d) { return Shortest(d.hundredths); }

std::optional<Decimal> Add(Decimal a, Decimal b) {
  __int128 sum = static_cast<__int128>(a.hundredths) + b.hundredths;
  if (sum > kMax || sum < -kMax) return std::nullopt;
  return Decimal{static_cast<std::int64_t>(sum)};
}

Decimal RoundedQuotient(__int128 numerator, __int128 denominator) {
  bool negative = numerator < 0;
  __int128 mag = negative ? -numerator : numerator;
  __int128 q = mag / denominator;
  if ((mag % denominator) * 2 >= denominator) ++q;
  return Decimal{static_cast<std::int64_t>(negative ? -q : q)};
}

Decimal PercentOf(Decimal amount, Decimal percent) {
  // hundredths × hundredths of a percent: divide by 100 (percent) and by 100 (its scale).
  return RoundedQuotient(static_cast<__int128>(amount.hundredths) * percent.hundredths, 10000);
}

}  // namespace core

namespace core::json {

bool DecodeValue(const Node& n, Decimal& out) {
  if (n.kind != Node::Kind::kNumber) return false;
  auto d = ParseDecimal(n.text);
  if (!d) return false;
  out = *d;
  return true;
}

void WriteValue(Writer& w, Decimal d) { w.RawValue(FormatDecimal(d)); }
void WriteValue(Writer& w, DecimalSum d) { w.RawValue(FormatDecimal(d)); }

}  // namespace core::json
