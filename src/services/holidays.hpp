#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "db/db.hpp"

namespace services {

using Date = std::chrono::year_month_day;

// "YYYY-MM-DD" exactly (four-digit year, two-digit month and day, a real calendar day).
core::Result<Date> ParseDate(std::string_view text);
std::string FormatDate(const Date& d);

// A day that is not a working day at the court, with what kind of day it is.
struct Holiday {
  Date date;
  std::string name;
  bool is_vacation = false;
  bool is_closure = false;
};

// A row of the holidays table as a holiday: "public_holiday" and "closure" close the court,
// "vacation" is a vacation; the comparison is exact and other kinds set neither flag.
Holiday HolidayFromRow(const Date& date, std::string name, std::string_view holiday_type);

// A date moved off non-working days, with the date as given.
struct AdjustedDate {
  Date date;
  Date original;
  bool adjusted = false;
};

// Easter Sunday of the Gregorian calendar (anonymous computus).
std::chrono::month_day CalculateEasterSunday(int year);

// The German holidays the system knows by itself, fixed and Easter-relative, in a fixed
// order (Neujahr first, 2. Weihnachtstag last) that is not always calendar order.
std::vector<Holiday> GermanFederalHolidays(int year);

// Which days are not working days: weekends, the computed holidays, and the rows of the
// holidays table (court seats, closures, vacations), merged per year and cached for the
// life of the process. Safe for concurrent use.
class HolidayService {
 public:
  // Reads the table's rows of one year, ordered by date; a failure counts as no rows.
  using RowSource = std::function<core::Result<std::vector<Holiday>>(int year)>;

  // Without a pool only the computed holidays exist.
  explicit HolidayService(std::shared_ptr<db::Pool> pool);
  explicit HolidayService(RowSource rows);

  // The merged list of the year: the table's rows, then the computed holidays whose day
  // no row takes.
  std::vector<Holiday> LoadHolidaysForYear(int year);
  // The first holiday of the year's list on that day.
  std::optional<Holiday> IsHoliday(const Date& d);
  bool IsNonWorkingDay(const Date& d);
  // Forward to the next working day, at most kMaxAdjustSteps days.
  AdjustedDate AdjustForNonWorkingDays(const Date& d);
  // Backward to the preceding working day, at most kMaxAdjustSteps days.
  AdjustedDate AdjustToPrecedingWorkingDay(const Date& d);
  void ClearCache();

  static constexpr int kMaxAdjustSteps = 30;

 private:
  // One year's list with, per day of the year, the position of its first holiday.
  struct Year {
    std::vector<Holiday> holidays;
    std::array<std::int16_t, 366> first{};
  };

  std::shared_ptr<const Year> GetYear(int year);
  std::shared_ptr<const Year> BuildYear(int year);
  // The year through a small per-thread memo, valid until the next call on this thread.
  const Year& CachedYear(int year);
  bool IsHolidayDay(std::chrono::sys_days day);
  AdjustedDate Adjust(const Date& d, std::chrono::days step);

  RowSource rows_;
  const std::uint64_t id_;                    // unique per service in the process
  std::atomic<std::uint64_t> generation_{0};  // advanced by ClearCache
  std::shared_mutex mu_;
  std::unordered_map<int, std::shared_ptr<const Year>> cache_;
};

}  // namespace services
