#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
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

// A day that is not a working day at the court, with what kind of day it is. A row of the
// holidays table also says whose day it is: every calendar of its country, only those of
// one region (state), or only the calendar it is filed under.
struct Holiday {
  Date date;
  std::string name;
  bool is_vacation = false;
  bool is_closure = false;
  std::string country = "DE";
  std::optional<std::string> state;
  std::optional<std::string> calendar;
};

// The holiday calendar of a forum: which holidays are computed for it and which rows of
// the table count. Known by a stable code that requests and cases name.
struct CourtCalendar {
  std::string_view code;
  std::string_view name;
  std::string_view country;  // empty: the calendar belongs to no country
  std::string_view region;   // "DE-BY" when the region's holidays count, else empty
  std::string_view notes;
  // Computed holidays: the national set of country_set, those of land (a German Land by
  // its two letters) and of a city.
  std::string_view country_set;
  std::string_view land;
  std::string_view city;
  // Rows filed under the country (and land) count, not only rows filed under the code.
  bool country_rows = true;
  // Closing days published year by year: a year not declared complete is flagged.
  bool published = false;
};

// Every calendar the server knows, in a fixed order; the first is the German federal one.
std::span<const CourtCalendar> CourtCalendars();
const CourtCalendar* FindCalendar(std::string_view code);
const CourtCalendar& FederalCalendar();

// The holidays computed for a calendar's year: the national ones first, then those of its
// Land and city.
std::vector<Holiday> ComputedHolidays(const CourtCalendar& calendar, int year);

// Whether a table row is a holiday of the calendar.
bool RowApplies(const Holiday& row, const CourtCalendar& calendar);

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

// While it lives, notes the first failed read of the holidays table made on its thread, so
// that an answer computed without the table's rows is refused instead of given. Watches
// nest; the innermost one notes.
class HolidayReadWatch {
 public:
  HolidayReadWatch();
  ~HolidayReadWatch();
  HolidayReadWatch(const HolidayReadWatch&) = delete;
  HolidayReadWatch& operator=(const HolidayReadWatch&) = delete;

  // The first failure noted, or success.
  core::Status status() const;
  // Notes a failure in the thread's watch, if there is one.
  static void Note(const core::Error& error);

 private:
  HolidayReadWatch* previous_;
  std::optional<core::Error> error_;
};

// Which days are not working days: weekends, the computed holidays, and the rows of the
// holidays table (court seats, closures, vacations), merged per year and cached until
// ClearCache (called when the reference data version in the database moves). Safe for
// concurrent use.
class HolidayService {
 public:
  // Reads the table's rows of one year, ordered by date. A failure counts as no rows for
  // the call that met it, is noted in the thread's HolidayReadWatch and is not cached: the
  // next call reads again.
  using RowSource = std::function<core::Result<std::vector<Holiday>>(int year)>;

  // Without a pool only the computed holidays exist.
  // The calendars whose closing days of one year are complete in the table.
  using CompleteSource = std::function<core::Result<std::vector<std::string>>(int year)>;

  // Without a pool only the computed holidays exist.
  explicit HolidayService(std::shared_ptr<db::Pool> pool);
  explicit HolidayService(RowSource rows, CompleteSource complete = {});

  // The merged list of the calendar's year: the table's rows that apply to it, then the
  // computed holidays whose day no such row takes.
  std::vector<Holiday> LoadHolidaysForYear(int year, const CourtCalendar& cal = FederalCalendar());
  // The first holiday of the year's list on that day.
  std::optional<Holiday> IsHoliday(const Date& d, const CourtCalendar& cal = FederalCalendar());
  bool IsNonWorkingDay(const Date& d, const CourtCalendar& cal = FederalCalendar());
  // Forward to the next working day, at most kMaxAdjustSteps days.
  AdjustedDate AdjustForNonWorkingDays(const Date& d, const CourtCalendar& cal = FederalCalendar());
  // Backward to the preceding working day, at most kMaxAdjustSteps days.
  AdjustedDate AdjustToPrecedingWorkingDay(const Date& d,
                                           const CourtCalendar& cal = FederalCalendar());
  // The names of the holidays on working weekdays that a move passed over, from the
  // unmoved day on, in the order passed; weekends are not named.
  std::vector<std::string> MovedOver(const AdjustedDate& moved, const CourtCalendar& cal);
  // False for a calendar of published closing days whose year is not known to be complete.
  bool IsYearComplete(int year, const CourtCalendar& cal);
  // Drops every cached year; reads under way when it is called cache nothing.
  void ClearCache();

  static constexpr int kMaxAdjustSteps = 30;

 private:
  // One year's list with, per day of the year, the position of its first holiday.
  struct Year {
    std::vector<Holiday> holidays;
    std::array<std::int16_t, 366> first{};
    bool complete = true;
    bool failed = false;  // built from a failed read: used once, never cached
  };
  // The table's rows of one year, read once for all calendars.
  struct TableYear {
    std::vector<Holiday> rows;
    std::vector<std::string> complete;
    bool failed = false;
  };

  // A calendar's year in the cache; calendars are compared by address.
  struct Key {
    const CourtCalendar* calendar;
    int year;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<const void*>()(k.calendar) * 31 + static_cast<std::size_t>(k.year);
    }
  };

  std::shared_ptr<const Year> GetYear(int year, const CourtCalendar& cal);
  std::shared_ptr<const Year> BuildYear(int year, const CourtCalendar& cal);
  std::shared_ptr<const TableYear> GetTableYear(int year);
  // The year through a small per-thread memo, valid until the next call on this thread.
  const Year& CachedYear(int year, const CourtCalendar& cal);
  bool IsHolidayDay(std::chrono::sys_days day, const CourtCalendar& cal);
  AdjustedDate Adjust(const Date& d, std::chrono::days step, const CourtCalendar& cal);

  RowSource rows_;
  CompleteSource complete_;
  const std::uint64_t id_;                    // unique per service in the process
  std::atomic<std::uint64_t> generation_{0};  // advanced by ClearCache
  std::shared_mutex mu_;
  std::unordered_map<Key, std::shared_ptr<const Year>, KeyHash> cache_;
  std::unordered_map<int, std::shared_ptr<const TableYear>> table_;
};

}  // namespace services
