#include "core/date.hpp"

#include "core/time.hpp"

namespace core {

std::optional<Date> Date::From(std::chrono::year_month_day d) {
  const int y = static_cast<int>(d.year());
  if (!d.ok() || y < 1 || y > 9999) return std::nullopt;
  return Date(d);
}

std::optional<Date> Date::Parse(std::string_view text) {
  auto d = ParseCalendarDate(text);
  if (!d) return std::nullopt;
  return Date(*d);
}

std::string Date::Refusal(std::string_view member) {
  std::string msg = "invalid ";
  msg.append(member).append(" (use YYYY-MM-DD)");
  return msg;
}

std::string Date::ToString() const {
  // Ten characters fit the string's inline buffer: no allocation.
  const unsigned y = static_cast<unsigned>(static_cast<int>(ymd_.year()));
  const unsigned m = static_cast<unsigned>(ymd_.month()), d = static_cast<unsigned>(ymd_.day());
  std::string out(10, '-');
  out[0] = static_cast<char>('0' + y / 1000);
  out[1] = static_cast<char>('0' + y / 100 % 10);
  out[2] = static_cast<char>('0' + y / 10 % 10);
  out[3] = static_cast<char>('0' + y % 10);
  out[5] = static_cast<char>('0' + m / 10);
  out[6] = static_cast<char>('0' + m % 10);
  out[8] = static_cast<char>('0' + d / 10);
  out[9] = static_cast<char>('0' + d % 10);
  return out;
}

}  // namespace core

namespace core::json {

bool DecodeValue(const Node& n, Date& out) {
  if (n.kind != Node::Kind::kString) return false;
  auto d = Date::Parse(n.text);
  if (!d) return false;
  out = *d;
  return true;
}

void WriteValue(Writer& w, const Date& d) { w.String(d.ToString()); }

}  // namespace core::json
