#include "services/holidays.hpp"

#include <fmt/format.h>

#include <mutex>

#include "db/record.hpp"

namespace services {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

// A row of the holidays table; country and state are read but do not filter.
struct DbHoliday {
  int id = 0;
  std::string date;
  std::string name;
  std::string country;
  std::optional<std::string> state;
  std::string holiday_type;

  static constexpr auto Fields() {
    using core::json::F;
    return std::tuple{F("id", &DbHoliday::id),       F("date", &DbHoliday::date),
                      F("name", &DbHoliday::name),   F("country", &DbHoliday::country),
                      F("state", &DbHoliday::state), F("holiday_type", &DbHoliday::holiday_type)};
  }
};

const db::Query kHolidaysOfYear{
    "holidays_of_year",
    db::Select<DbHoliday>("FROM holidays WHERE EXTRACT(YEAR FROM date) = $1 ORDER BY date")};

HolidayService::RowSource PoolSource(std::shared_ptr<db::Pool> pool) {
  if (!pool) return {};
  return [pool = std::move(pool)](int year) -> core::Result<std::vector<Holiday>> {
    auto list = db::QueryAll<DbHoliday>(*pool, kHolidaysOfYear, year);
    if (!list) return core::Fail(list.error().Wrap("loading holidays"));
    std::vector<Holiday> out;
    out.reserve(list->size());
    for (const auto& row : *list) {
      auto date = ParseDate(row.date);
      if (!date) return core::Fail(date.error().Wrap("loading holidays"));
      out.push_back(HolidayFromRow(*date, row.name, row.holiday_type));
    }
    return out;
  };
}

int DayOfYear(sys_days day, int year) {
  return static_cast<int>((day - sys_days{std::chrono::year{year} / 1 / 1}).count());
}

bool IsWeekend(sys_days day) {
  auto wd = std::chrono::weekday{day};
  return wd == std::chrono::Saturday || wd == std::chrono::Sunday;
}

bool Digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int ToInt(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

Holiday HolidayFromRow(const Date& date, std::string name, std::string_view holiday_type) {
  Holiday h{date, std::move(name), false, false};
  if (holiday_type == "public_holiday" || holiday_type == "closure") {
    h.is_closure = true;
  } else if (holiday_type == "vacation") {
    h.is_vacation = true;
  }
  return h;
}

core::Result<Date> ParseDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !Digits(text.substr(0, 4)) ||
      !Digits(text.substr(5, 2)) || !Digits(text.substr(8, 2))) {
    return core::Fail(core::ErrorKind::kInvalid,
                      fmt::format("cannot parse \"{}\" as YYYY-MM-DD", text));
  }
  Date d{std::chrono::year{ToInt(text.substr(0, 4))},
         std::chrono::month{static_cast<unsigned>(ToInt(text.substr(5, 2)))},
         std::chrono::day{static_cast<unsigned>(ToInt(text.substr(8, 2)))}};
  if (!d.ok()) {
    return core::Fail(core::ErrorKind::kInvalid,
                      fmt::format("\"{}\" is not a day of the calendar", text));
  }
  return d;
}

std::string FormatDate(const Date& d) {
  int y = static_cast<int>(d.year());
  if (y < 0 || y > 9999) {
    return fmt::format("{}-{:02}-{:02}", y, static_cast<unsigned>(d.month()),
                       static_cast<unsigned>(d.day()));
  }
  // Ten characters fit the string's inline buffer: no allocation on the hot path.
  unsigned m = static_cast<unsigned>(d.month()), day = static_cast<unsigned>(d.day());
  std::string out(10, '-');
  out[0] = static_cast<char>('0' + y / 1000);
  out[1] = static_cast<char>('0' + y / 100 % 10);
  out[2] = static_cast<char>('0' + y / 10 % 10);
  out[3] = static_cast<char>('0' + y % 10);
  out[5] = static_cast<char>('0' + m / 10);
  out[6] = static_cast<char>('0' + m % 10);
  out[8] = static_cast<char>('0' + day / 10);
  out[9] = static_cast<char>('0' + day % 10);
  return out;
}

std::chrono::month_day CalculateEasterSunday(int year) {
  int a = year % 19;
  int b = year / 100;
  int c = year % 100;
  int d = b / 4;
  int e = b % 4;
  int f = (b + 8) / 25;
  int g = (b - f + 1) / 3;
  int h = (19 * a + b - d - g + 15) % 30;
  int i = c / 4;
  int k = c % 4;
  int l = (32 + 2 * e + 2 * i - h - k) % 7;
  int m = (a + 11 * h + 22 * l) / 451;
  int n = h + l - 7 * m + 114;
  return std::chrono::month{static_cast<unsigned>(n / 31)} /
         std::chrono::day{static_cast<unsigned>(n % 31 + 1)};
}

std::vector<Holiday> GermanFederalHolidays(int year) {
  using namespace std::chrono;
  const std::chrono::year y{year};
  const sys_days easter{y / CalculateEasterSunday(year)};
  auto fixed = [&](unsigned m, unsigned d, const char* name) {
    return Holiday{y / month{m} / day{d}, name, false, true};
  };
  auto moving = [&](int offset, const char* name) {
    return Holiday{Date{easter + days{offset}}, name, false, true};
  };
  return {fixed(1, 1, "Neujahr"),
          moving(-2, "Karfreitag"),
          moving(0, "Ostersonntag"),
          moving(1, "Ostermontag"),
          fixed(5, 1, "Tag der Arbeit"),
          moving(39, "Christi Himmelfahrt"),
          moving(49, "Pfingstsonntag"),
          moving(50, "Pfingstmontag"),
          fixed(10, 3, "Tag der Deutschen Einheit"),
          fixed(12, 25, "1. Weihnachtstag"),
          fixed(12, 26, "2. Weihnachtstag")};
}

namespace {

std::atomic<std::uint64_t> next_service_id{1};

}  // namespace

HolidayService::HolidayService(std::shared_ptr<db::Pool> pool)
    : rows_(PoolSource(std::move(pool))), id_(next_service_id.fetch_add(1)) {}

HolidayService::HolidayService(RowSource rows)
    : rows_(std::move(rows)), id_(next_service_id.fetch_add(1)) {}

std::shared_ptr<const HolidayService::Year> HolidayService::GetYear(int year) {
  {
    std::shared_lock lock(mu_);
    if (auto it = cache_.find(year); it != cache_.end()) return it->second;
  }
  return BuildYear(year);
}

// Dating a timeline asks for the same one or two years dozens of times; taking the shared
// lock for each would make every worker write the lock's cache line. Each thread keeps
// the years it used last, checked against this service and its cache generation.
const HolidayService::Year& HolidayService::CachedYear(int year) {
  struct Slot {
    std::uint64_t service = 0;
    std::uint64_t generation = 0;
    int year = 0;
    std::shared_ptr<const Year> data;
  };
  thread_local std::array<Slot, 4> slots;
  thread_local std::size_t next = 0;
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  for (const auto& slot : slots) {
    if (slot.data && slot.service == id_ && slot.generation == generation && slot.year == year) {
      return *slot.data;
    }
  }
  Slot& slot = slots[next++ % slots.size()];
  slot = Slot{id_, generation, year, GetYear(year)};
  return *slot.data;
}

std::shared_ptr<const HolidayService::Year> HolidayService::BuildYear(int year) {
  // Built outside the lock so that a slow database read stalls no other year; two
  // concurrent misses of one year both build it and the later store stays.
  auto built = std::make_shared<Year>();
  std::vector<Holiday> rows;
  if (rows_) {
    auto read = rows_(year);
    if (read) rows = std::move(*read);
  }
  built->first.fill(-1);
  auto& list = built->holidays;
  for (auto& h : rows) {
    if (static_cast<int>(h.date.year()) == year) list.push_back(std::move(h));
  }
  std::array<bool, 366> taken_by_row{};
  for (const auto& h : list) taken_by_row[DayOfYear(sys_days{h.date}, year)] = true;
  // A row on the day of a computed holiday replaces it: the court's own calendar wins.
  for (auto& h : GermanFederalHolidays(year)) {
    if (!taken_by_row[DayOfYear(sys_days{h.date}, year)]) list.push_back(std::move(h));
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto& slot = built->first[DayOfYear(sys_days{list[i].date}, year)];
    if (slot < 0) slot = static_cast<std::int16_t>(i);
  }
  std::shared_ptr<const Year> out = std::move(built);
  std::unique_lock lock(mu_);
  cache_.insert_or_assign(year, out);
  return out;
}

std::vector<Holiday> HolidayService::LoadHolidaysForYear(int year) {
  return GetYear(year)->holidays;
}

std::optional<Holiday> HolidayService::IsHoliday(const Date& d) {
  int year = static_cast<int>(d.year());
  int doy = DayOfYear(sys_days{d}, year);
  if (!d.ok() || doy < 0 || doy > 365) return std::nullopt;
  const Year& y = CachedYear(year);
  int slot = y.first[doy];
  if (slot < 0) return std::nullopt;
  return y.holidays[static_cast<std::size_t>(slot)];
}

bool HolidayService::IsHolidayDay(sys_days day) {
  int year = static_cast<int>(Date{day}.year());
  int doy = DayOfYear(day, year);
  if (doy < 0 || doy > 365) return false;
  return CachedYear(year).first[doy] >= 0;
}

bool HolidayService::IsNonWorkingDay(const Date& d) {
  sys_days day{d};
  return IsWeekend(day) || IsHolidayDay(day);
}

AdjustedDate HolidayService::Adjust(const Date& d, days step) {
  sys_days current{d};
  bool adjusted = false;
  for (int steps = 0; steps < kMaxAdjustSteps && (IsWeekend(current) || IsHolidayDay(current));
       ++steps) {
    current += step;
    adjusted = true;
  }
  return AdjustedDate{Date{current}, d, adjusted};
}

AdjustedDate HolidayService::AdjustForNonWorkingDays(const Date& d) { return Adjust(d, days{1}); }

AdjustedDate HolidayService::AdjustToPrecedingWorkingDay(const Date& d) {
  return Adjust(d, days{-1});
}

void HolidayService::ClearCache() {
  std::unique_lock lock(mu_);
  cache_.clear();
  generation_.fetch_add(1, std::memory_order_release);
}

}  // namespace services
