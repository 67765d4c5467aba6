#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace core {

// A calendar date of the years 0001 to 9999, as a date column holds it. It is parsed once,
// where it enters (a body, a query, a row), and written in one form, "YYYY-MM-DD", to JSON
// and to SQL alike.
class Date {
 public:
  // 1970-01-01; a record's date before it is read.
  constexpr Date() = default;

  // The date of d; nullopt unless d is a valid day of the years 0001 to 9999.
  static std::optional<Date> From(std::chrono::year_month_day d);
  // "YYYY-MM-DD" exactly (core::ParseCalendarDate); nullopt for any other text.
  static std::optional<Date> Parse(std::string_view text);
  // The answer to text of another form given for member: "invalid <member> (use YYYY-MM-DD)".
  static std::string Refusal(std::string_view member);

  std::chrono::year_month_day ymd() const { return ymd_; }
  std::string ToString() const;

  // In the API description: a string of the form above.
  static void WriteJsonSchema(json::Writer& w) {
    w.RawValue(R"({"type":"string","format":"date"})");
  }

  friend bool operator==(const Date&, const Date&) = default;
  friend auto operator<=>(const Date& a, const Date& b) {
    return std::chrono::sys_days{a.ymd_} <=> std::chrono::sys_days{b.ymd_};
  }

 private:
  explicit constexpr Date(std::chrono::year_month_day d) : ymd_(d) {}
  std::chrono::year_month_day ymd_{std::chrono::year{1970}, std::chrono::January,
                                   std::chrono::day{1}};
};

}  // namespace core

namespace core::json {

// A JSON string holding a date; any other text or type does not decode.
bool DecodeValue(const Node& n, Date& out);
void WriteValue(Writer& w, const Date& d);

}  // namespace core::json
