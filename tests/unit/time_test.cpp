#include "core/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace core {
namespace {

TEST(Time, TimestampFromPostgres) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"2025-03-30 10:15:00+00", "2025-03-30T10:15:00Z"},
      {"2025-03-30 10:15:00+02", "2025-03-30T10:15:00+02:00"},
      {"2025-03-30 10:15:00-03", "2025-03-30T10:15:00-03:00"},
      {"2025-03-30 10:15:00+05:30", "2025-03-30T10:15:00+05:30"},
      {"2025-03-30 10:15:00.123456+00", "2025-03-30T10:15:00.123456Z"},
      {"2025-03-30 10:15:00.5-09:30", "2025-03-30T10:15:00.5-09:30"},
      {"1890-01-01 00:00:00+01:39:49", "1890-01-01T00:00:00+01:39"},  // no seconds in offsets
      {"infinity", "infinity"},
      {"-infinity", "-infinity"},
  };
  for (const auto& c : cases) EXPECT_EQ(TimestampFromPostgres(c.in), c.want) << c.in;
}

TEST(Time, ParseRFC3339Accepts) {
  using namespace std::chrono;
  const auto base = sys_days(2025y / March / 30) + 10h + 15min;
  struct Case {
    const char* in;
    Clock::TimePoint want;
  };
  const Case cases[] = {
      {"2025-03-30T10:15:00Z", base},
      {"2025-03-30T12:15:00+02:00", base},
      {"2025-03-30T04:45:00-05:30", base},
      {"2025-03-31T01:15:00+15:00", base},
      {"2025-03-30T10:15:00-00:00", base},
      {"2025-03-30T10:15:00.5Z", base + 500ms},
      {"2025-03-30T10:15:00.000001Z", base + 1us},
      {"2025-03-30T10:15:00.123456789Z", base + 123456789ns},
      {"2025-03-30T10:15:00.1234567891Z", base + 123456789ns},  // below a nanosecond dropped
      {"2024-02-29T00:00:00Z", sys_days(2024y / February / 29)},
      {"1969-12-31T23:59:59Z", sys_days(1970y / January / 1) - 1s},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(*t, c.want) << c.in;
  }
}

TEST(Time, ParseRFC3339Refuses) {
  const char* cases[] = {
      "",
      "2025-03-30",
      "2025-03-30T10:15:00",    // no zone
      "2025-03-30T10:15:00.5",  // no zone
      "2025-02-30T10:15:00Z",   // no such day
      "0001-01-01T00:00:00Z",   // outside what the clock can hold
      "9999-12-31T23:59:59Z",
      "2023-02-29T10:15:00Z",
      "2025-13-01T10:15:00Z",
      "2025-00-01T10:15:00Z",
      "2025-03-30T24:00:00Z",
      "2025-03-30T10:60:00Z",
      "2025-03-30T10:15:60Z",
      "2025-03-30 10:15:00Z",
      "2025-03-30t10:15:00Z",
      "2025-03-30T10:15:00z",
      "2025-3-30T10:15:00Z",
      "2025-03-30T10:15Z",
      "2025-03-30T10:15:00.Z",
      "2025-03-30T10:15:00+02",
      "2025-03-30T10:15:00+0200",
      "2025-03-30T10:15:00+24:00",
      "2025-03-30T10:15:00+02:60",
      "2025-03-30T10:15:00Z ",
      "2025-03-30T10:15:00+02:00x",
      "+2025-03-30T10:15:00Z",
  };
  for (const char* c : cases) EXPECT_FALSE(ParseRFC3339(c).has_value()) << c;
}

// Instants bound for the database: microseconds over years 1 to 9999, the "no bound" values
// clients send included; the clock's narrower range does not apply.
TEST(Time, ParseInstant) {
  using namespace std::chrono;
  const Instant base = sys_days(2025y / March / 30) + 10h + 15min;
  struct Case {
    const char* in;
    std::optional<Instant> want;
  };
  const Case cases[] = {
      {"2025-03-30T12:15:00+02:00", base},
      {"2025-03-30T10:15:00.000001Z", base + 1us},
      {"2025-03-30T10:15:00.1234564Z", base + 123456us},
      {"2025-03-30T10:15:00.1234565Z", base + 123457us},  // rounded as PostgreSQL rounds
      {"2025-03-30T10:15:00.9999995Z", base + 1s},
      {"0001-01-01T00:00:00Z", sys_days(1y / January / 1)},
      {"0001-01-01T01:00:00+01:00", sys_days(1y / January / 1)},
      {"9999-12-31T23:59:59Z", sys_days(9999y / December / 31) + 23h + 59min + 59s},
      {"9999-12-31T23:59:59.999999Z", sys_days(10000y / January / 1) - 1us},
      {"1600-02-29T00:00:00Z", sys_days(1600y / February / 29)},
      {"0001-01-01T00:00:00+01:00", std::nullopt},  // before year 1 in UTC
      {"9999-12-31T23:59:59.9999995Z", std::nullopt},
      {"9999-12-31T23:00:00-01:00", std::nullopt},
      {"0000-12-31T23:59:59Z", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2025-03-30T10:15:00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInstant(c.in), c.want) << c.in;
  // Every text the clock reads is an instant too.
  for (const char* s : {"2025-03-30T10:15:00.5Z", "1969-12-31T23:59:59Z", "2261-12-31T00:00:00Z"}) {
    ASSERT_TRUE(ParseRFC3339(s).has_value()) << s;
    EXPECT_EQ(ParseInstant(s), time_point_cast<microseconds>(*ParseRFC3339(s))) << s;
  }
}

TEST(Time, ParseCalendarDate) {
  using namespace std::chrono;
  struct Case {
    const char* in;
    std::optional<year_month_day> want;
  };
  const Case cases[] = {
      {"2026-03-30", 2026y / March / 30},
      {"2024-02-29", 2024y / February / 29},
      {"0001-01-01", 1y / January / 1},
      {"9999-12-31", 9999y / December / 31},
      {"2026-02-30", std::nullopt},
      {"2027-01-32", std::nullopt},
      {"2026-13-01", std::nullopt},
      {"2026-00-10", std::nullopt},
      {"0000-01-01", std::nullopt},
      {"15.01.2027", std::nullopt},
      {"2026-3-5", std::nullopt},
      {"infinity", std::nullopt},
      {"0044-03-15 BC", std::nullopt},
      {"2026-03-30T00:00:00Z", std::nullopt},
      {"+026-03-30", std::nullopt},
      {"2026-03-3 ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCalendarDate(c.in), c.want) << c.in;
  EXPECT_FALSE(ParseCalendarDate(std::string_view("2026-03-30\0garbage", 18)).has_value());
}

TEST(Time, FormatRFC3339UTCTrimsFraction) {
  using namespace std::chrono;
  const auto base = sys_days(2025y / March / 30) + 10h + 15min;
  EXPECT_EQ(FormatRFC3339UTC(base), "2025-03-30T10:15:00Z");
  EXPECT_EQ(FormatRFC3339UTC(base + 120ms), "2025-03-30T10:15:00.12Z");
  EXPECT_EQ(FormatRFC3339UTC(sys_days(1969y / December / 31) + 23h + 59min + 59s + 500ms),
            "1969-12-31T23:59:59.5Z");
}

}  // namespace
}  // namespace core
