#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"

namespace core {

// An instant as RFC 3339 text ("2025-03-30T10:15:00.5+02:00", "Z" for UTC). Values read
// from the database are converted once, at the row boundary, and then travel as text.
struct Timestamp {
  std::string text;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// PostgreSQL timestamptz output ("2025-03-30 10:15:00.5+02") to RFC 3339.
std::string TimestampFromPostgres(std::string_view pg);

// A calendar date written YYYY-MM-DD with a year from 0001 to 9999 (what a date column
// stores and gives back in that form); nullopt for any other text ("2026-02-30", "2026-3-5",
// "infinity", "0044-03-15 BC", trailing bytes).
std::optional<std::chrono::year_month_day> ParseCalendarDate(std::string_view s);

// An instant as PostgreSQL holds it: microseconds, which cover years 1 to 9999 in 64 bits.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// Strict RFC 3339 with a zone ("Z" or ±hh:mm) as an instant for the database: the fraction
// rounded to microseconds as PostgreSQL rounds it; nullopt when malformed or outside
// 0001-01-01T00:00:00Z .. 9999-12-31T23:59:59.999999Z. Every instant read from a request
// passes here.
std::optional<Instant> ParseInstant(std::string_view s);

// The same text as a point of the process clock (nanoseconds, about 1678 to 2262); nullopt
// when malformed or outside what the clock can hold.
std::optional<Clock::TimePoint> ParseRFC3339(std::string_view s);

// RFC 3339 in UTC with the fraction trimmed of trailing zeros.
std::string FormatRFC3339UTC(Clock::TimePoint t);

// RFC 3339 in the server's local zone with milliseconds, as log lines carry it.
std::string FormatRFC3339LocalMillis(Clock::TimePoint t);

// The calendar date of t in the server's local time zone.
std::chrono::year_month_day LocalDate(Clock::TimePoint t);

// The instant at which the local calendar day d begins (the first valid local time on a day
// whose midnight a clock change skips).
Clock::TimePoint LocalDayStart(std::chrono::year_month_day d);

}  // namespace core
