#include "services/holidays.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "core/date.hpp"
#include "db/record.hpp"

namespace services {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

// A row of the holidays table; country, state and calendar say which calendars it serves.
struct DbHoliday {
  int id = 0;
  std::string date;
  std::string name;
  std::string country;
  std::optional<std::string> state;
  std::string holiday_type;
  std::optional<std::string> calendar;

  static constexpr auto Fields() {
    using T = DbHoliday;
    return std::tuple{TARVO_FIELD(id),      TARVO_FIELD(date),  TARVO_FIELD(name),
                      TARVO_FIELD(country), TARVO_FIELD(state), TARVO_FIELD(holiday_type),
                      TARVO_FIELD(calendar)};
  }
};

const db::Query kHolidaysOfYear{
    "holidays_of_year",
    db::Select<DbHoliday>("FROM holidays WHERE EXTRACT(YEAR FROM date) = $1 ORDER BY date")};
// A calendar whose closing days of a year are all in the table.
struct DbCalendarYear {
  std::string calendar;
  static constexpr auto Fields() {
    using T = DbCalendarYear;
    return std::tuple{TARVO_FIELD(calendar)};
  }
};

const db::Query kCompleteCalendarsOfYear{
    "complete_calendars_of_year",
    db::Select<DbCalendarYear>("FROM holiday_calendar_years WHERE year = $1")};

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
      Holiday h = HolidayFromRow(*date, row.name, row.holiday_type);
      h.country = row.country;
      h.state = row.state;
      h.calendar = row.calendar;
      out.push_back(std::move(h));
    }
    return out;
  };
}

HolidayService::CompleteSource PoolComplete(std::shared_ptr<db::Pool> pool) {
  if (!pool) return {};
  return [pool = std::move(pool)](int year) -> core::Result<std::vector<std::string>> {
    auto rows = db::QueryAll<DbCalendarYear>(*pool, kCompleteCalendarsOfYear, year);
    if (!rows) return core::Fail(rows.error().Wrap("loading calendar years"));
    std::vector<std::string> out;
    out.reserve(rows->size());
    for (auto& r : *rows) out.push_back(std::move(r.calendar));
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

// A computed holiday: the courts are closed.
Holiday Closed(const Date& date, const char* name) {
  Holiday h;
  h.date = date;
  h.name = name;
  h.is_closure = true;
  return h;
}

}  // namespace

Holiday HolidayFromRow(const Date& date, std::string name, std::string_view holiday_type) {
  Holiday h;
  h.date = date;
  h.name = std::move(name);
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
  if (auto day = core::Date::From(d)) return day->ToString();
  // Year 0, which no stored date holds.
  return fmt::format("{:04}-{:02}-{:02}", y, static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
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
    return Closed(y / month{m} / day{d}, name);
  };
  auto moving = [&](int offset, const char* name) {
    return Closed(Date{easter + days{offset}}, name);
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

constexpr std::string_view kUpcGermanNote =
    "R. 301.1 RoP: the official holidays of Germany. Whether holidays of the Land count is "
    "not settled; this calendar takes the national holidays only, which gives the earlier, "
    "safe date.";

// Codes are stable: clients and stored cases name them.
constexpr CourtCalendar kCalendars[] = {
    {"DE", "Deutschland (bundeseinheitliche Feiertage)", "DE", "",
     "The holidays every Land keeps. Periods before German courts end by the holidays at the "
     "court's seat (§ 222 Abs. 2 ZPO, § 193 BGB): prefer the calendar of the Land or city.",
     "DE", "", ""},
    {"DE-BW", "Baden-Württemberg", "DE", "DE-BW", "", "DE", "BW", ""},
    {"DE-BY", "Bayern", "DE", "DE-BY",
     "Mariä Himmelfahrt is a holiday only in municipalities with a predominantly Catholic "
     "population: use the city's calendar there (DE-BY-MUENCHEN, DE-BY-AUGSBURG).",
     "DE", "BY", ""},
    {"DE-BE", "Berlin", "DE", "DE-BE", "", "DE", "BE", ""},
    {"DE-BB", "Brandenburg", "DE", "DE-BB", "", "DE", "BB", ""},
    {"DE-HB", "Bremen", "DE", "DE-HB", "", "DE", "HB", ""},
    {"DE-HH", "Hamburg", "DE", "DE-HH", "", "DE", "HH", ""},
    {"DE-HE", "Hessen", "DE", "DE-HE", "", "DE", "HE", ""},
    {"DE-MV", "Mecklenburg-Vorpommern", "DE", "DE-MV", "", "DE", "MV", ""},
    {"DE-NI", "Niedersachsen", "DE", "DE-NI", "", "DE", "NI", ""},
    {"DE-NW", "Nordrhein-Westfalen", "DE", "DE-NW", "", "DE", "NW", ""},
    {"DE-RP", "Rheinland-Pfalz", "DE", "DE-RP", "", "DE", "RP", ""},
    {"DE-SL", "Saarland", "DE", "DE-SL", "", "DE", "SL", ""},
    {"DE-SN", "Sachsen", "DE", "DE-SN",
     "Fronleichnam, kept in some municipalities only, is not taken.", "DE", "SN", ""},
    {"DE-ST", "Sachsen-Anhalt", "DE", "DE-ST", "", "DE", "ST", ""},
    {"DE-SH", "Schleswig-Holstein", "DE", "DE-SH", "", "DE", "SH", ""},
    {"DE-TH", "Thüringen", "DE", "DE-TH",
     "Fronleichnam, kept in some municipalities only, is not taken.", "DE", "TH", ""},
    {"DE-BY-MUENCHEN", "München", "DE", "DE-BY",
     "Bavarian holidays and Mariä Himmelfahrt (15 August).", "DE", "BY", "MUENCHEN"},
    {"DE-BY-AUGSBURG", "Augsburg", "DE", "DE-BY",
     "Bavarian holidays, Mariä Himmelfahrt (15 August) and the Augsburger Hohes Friedensfest "
     "(8 August).",
     "DE", "BY", "AUGSBURG"},
    {"FR", "France", "FR", "", "Jours fériés of the Code du travail (art. L3133-1).", "FR", "", ""},
    {"IT", "Italia", "IT", "", "National holidays (Legge 260/1949 as amended).", "IT", "", ""},
    {"LU", "Luxembourg", "LU", "", "Legal public holidays of Luxembourg.", "LU", "", ""},
    {"UPC-LD-DUESSELDORF", "UPC Local Division Düsseldorf", "DE", "", kUpcGermanNote, "DE", "", ""},
    {"UPC-LD-HAMBURG", "UPC Local Division Hamburg", "DE", "", kUpcGermanNote, "DE", "", ""},
    {"UPC-LD-MANNHEIM", "UPC Local Division Mannheim", "DE", "", kUpcGermanNote, "DE", "", ""},
    {"UPC-LD-MUENCHEN", "UPC Local Division München", "DE", "", kUpcGermanNote, "DE", "", ""},
    {"UPC-CD-PARIS", "UPC Central Division, seat Paris", "FR", "",
     "R. 301.1 RoP: the official holidays of France.", "FR", "", ""},
    {"UPC-CD-MUENCHEN", "UPC Central Division, section München", "DE", "", kUpcGermanNote, "DE", "",
     ""},
    {"UPC-CD-MILANO", "UPC Central Division, section Milano", "IT", "",
     "R. 301.1 RoP: the official holidays of Italy; Milan's local feast (Sant'Ambrogio, 7 "
     "December) is not taken, which gives the earlier, safe date.",
     "IT", "", ""},
    {"UPC-COA", "UPC Court of Appeal, Luxembourg", "LU", "",
     "R. 301.1 RoP: the official holidays of Luxembourg.", "LU", "", ""},
    {"EPO", "European Patent Office", "", "",
     "R. 134(1) EPC: a period ending on a day on which at least one filing office is closed "
     "runs to the first day on which all are open. The closing days are published by the "
     "office each year and come from the table (calendar EPO); the German federal holidays "
     "are always taken. A year whose closing days are not declared complete is flagged.",
     "DE", "", "", false, true},
};

bool In(std::string_view land, std::initializer_list<std::string_view> lands) {
  for (auto l : lands) {
    if (l == land) return true;
  }
  return false;
}

// The Wednesday before 23 November.
Date BussUndBettag(int year) {
  using namespace std::chrono;
  sys_days d{std::chrono::year{year} / November / 22};
  while (weekday{d} != Wednesday) d -= days{1};
  return Date{d};
}

void AddLandHolidays(std::string_view land, int year, std::chrono::sys_days easter,
                     std::vector<Holiday>& out) {
  using namespace std::chrono;
  const std::chrono::year y{year};
  auto add = [&](Date d, const char* name) { out.push_back(Closed(d, name)); };
  auto fixed = [&](unsigned m, unsigned d, const char* name) { add(y / month{m} / day{d}, name); };
  if (In(land, {"BW", "BY"}) || (land == "ST" && year >= 1991)) {
    fixed(1, 6, "Heilige Drei Könige");
  }
  if ((land == "BE" && year >= 2019) || (land == "MV" && year >= 2023)) {
    fixed(3, 8, "Internationaler Frauentag");
  }
  // One-off holidays by Berlin statute: 75th and 80th anniversaries of the end of the war.
  if (land == "BE" && (year == 2020 || year == 2025)) fixed(5, 8, "Tag der Befreiung");
  if (In(land, {"BW", "BY", "HE", "NW", "RP", "SL"})) add(Date{easter + days{60}}, "Fronleichnam");
  if (land == "SL") fixed(8, 15, "Mariä Himmelfahrt");
  if (land == "TH" && year >= 2019) fixed(9, 20, "Weltkindertag");
  if (In(land, {"BB", "MV", "SN", "ST", "TH"}) ||
      (In(land, {"HB", "HH", "NI", "SH"}) && year >= 2018) || year == 2017) {
    fixed(10, 31, "Reformationstag");
  }
  if (In(land, {"BW", "BY", "NW", "RP", "SL"})) fixed(11, 1, "Allerheiligen");
  if (land == "SN" || year <= 1994) add(BussUndBettag(year), "Buß- und Bettag");
}

std::vector<Holiday> NationalHolidays(std::string_view country, int year) {
  using namespace std::chrono;
  if (country == "DE") return GermanFederalHolidays(year);
  const std::chrono::year y{year};
  const sys_days easter{y / CalculateEasterSunday(year)};
  std::vector<Holiday> out;
  auto fixed = [&](unsigned m, unsigned d, const char* name) {
    out.push_back(Closed(y / month{m} / day{d}, name));
  };
  auto moving = [&](int offset, const char* name) {
    out.push_back(Closed(Date{easter + days{offset}}, name));
  };
  if (country == "FR") {
    fixed(1, 1, "Jour de l'an");
    moving(1, "Lundi de Pâques");
    fixed(5, 1, "Fête du Travail");
    fixed(5, 8, "Victoire 1945");
    moving(39, "Ascension");
    moving(50, "Lundi de Pentecôte");
    fixed(7, 14, "Fête nationale");
    fixed(8, 15, "Assomption");
    fixed(11, 1, "Toussaint");
    fixed(11, 11, "Armistice 1918");
    fixed(12, 25, "Noël");
  } else if (country == "IT") {
    fixed(1, 1, "Capodanno");
    fixed(1, 6, "Epifania");
    moving(1, "Lunedì dell'Angelo");
    fixed(4, 25, "Festa della Liberazione");
    fixed(5, 1, "Festa del Lavoro");
    fixed(6, 2, "Festa della Repubblica");
    fixed(8, 15, "Ferragosto");
    if (year >= 2026) fixed(10, 4, "San Francesco d'Assisi");
    fixed(11, 1, "Ognissanti");
    fixed(12, 8, "Immacolata Concezione");
    fixed(12, 25, "Natale");
    fixed(12, 26, "Santo Stefano");
  } else if (country == "LU") {
    fixed(1, 1, "Jour de l'an");
    moving(1, "Lundi de Pâques");
    fixed(5, 1, "Fête du Travail");
    if (year >= 2019) fixed(5, 9, "Journée de l'Europe");
    moving(39, "Ascension");
    moving(50, "Lundi de Pentecôte");
    fixed(6, 23, "Fête nationale");
    fixed(8, 15, "Assomption");
    fixed(11, 1, "Toussaint");
    fixed(12, 25, "Noël");
    fixed(12, 26, "Lendemain de Noël");
  }
  return out;
}

}  // namespace

std::span<const CourtCalendar> CourtCalendars() { return kCalendars; }

const CourtCalendar& FederalCalendar() { return kCalendars[0]; }

const CourtCalendar* FindCalendar(std::string_view code) {
  for (const auto& c : kCalendars) {
    if (c.code == code) return &c;
  }
  return nullptr;
}

std::vector<Holiday> ComputedHolidays(const CourtCalendar& cal, int year) {
  using namespace std::chrono;
  std::vector<Holiday> out = NationalHolidays(cal.country_set, year);
  if (cal.land.empty()) return out;
  const std::chrono::year y{year};
  const sys_days easter{y / CalculateEasterSunday(year)};
  AddLandHolidays(cal.land, year, easter, out);
  if (!cal.city.empty()) {
    if (cal.city == "AUGSBURG") {
      out.push_back(Closed(y / August / 8, "Augsburger Hohes Friedensfest"));
    }
    out.push_back(Closed(y / August / 15, "Mariä Himmelfahrt"));
  }
  return out;
}

bool RowApplies(const Holiday& row, const CourtCalendar& cal) {
  if (row.calendar) {
    // Rows filed under a Land's code also serve the calendars of its cities.
    return *row.calendar == cal.code || (!cal.city.empty() && *row.calendar == cal.region);
  }
  if (!cal.country_rows || row.country != cal.country) return false;
  if (!row.state) return true;
  const std::string& st = *row.state;
  return !cal.land.empty() && (st == cal.land || st == cal.region);
}

namespace {

std::atomic<std::uint64_t> next_service_id{1};
thread_local HolidayReadWatch* current_watch = nullptr;

}  // namespace

HolidayReadWatch::HolidayReadWatch() : previous_(current_watch) { current_watch = this; }

HolidayReadWatch::~HolidayReadWatch() { current_watch = previous_; }

core::Status HolidayReadWatch::status() const {
  if (error_) return core::Fail(*error_);
  return {};
}

void HolidayReadWatch::Note(const core::Error& error) {
  if (current_watch && !current_watch->error_) current_watch->error_ = error;
}

HolidayService::HolidayService(std::shared_ptr<db::Pool> pool)
    : rows_(PoolSource(pool)), complete_(PoolComplete(pool)), id_(next_service_id.fetch_add(1)) {}

HolidayService::HolidayService(RowSource rows, CompleteSource complete)
    : rows_(std::move(rows)), complete_(std::move(complete)), id_(next_service_id.fetch_add(1)) {}

std::shared_ptr<const HolidayService::Year> HolidayService::GetYear(int year,
                                                                    const CourtCalendar& cal) {
  {
    std::shared_lock lock(mu_);
    if (auto it = cache_.find(Key{&cal, year}); it != cache_.end()) return it->second;
  }
  return BuildYear(year, cal);
}

// Dating a timeline asks for the same one or two years dozens of times; taking the shared
// lock for each would make every worker write the lock's cache line. Each thread keeps
// the years it used last, checked against this service and its cache generation.
const HolidayService::Year& HolidayService::CachedYear(int year, const CourtCalendar& cal) {
  struct Slot {
    std::uint64_t service = 0;
    std::uint64_t generation = 0;
    int year = 0;
    const CourtCalendar* calendar = nullptr;
    std::shared_ptr<const Year> data;
  };
  thread_local std::array<Slot, 4> slots;
  thread_local std::size_t next = 0;
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  for (const auto& slot : slots) {
    if (slot.data && !slot.data->failed && slot.service == id_ && slot.generation == generation &&
        slot.year == year && slot.calendar == &cal) {
      return *slot.data;
    }
  }
  Slot& slot = slots[next++ % slots.size()];
  slot = Slot{id_, generation, year, &cal, GetYear(year, cal)};
  return *slot.data;
}

std::shared_ptr<const HolidayService::TableYear> HolidayService::GetTableYear(int year) {
  {
    std::shared_lock lock(mu_);
    if (auto it = table_.find(year); it != table_.end()) return it->second;
  }
  // Read outside the lock so that a slow database read stalls no other year. A read that
  // failed (or was cancelled) is used for this call only, so that the next call reads again;
  // a read that a clear overtook may predate the change that cleared and is not kept either.
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  auto built = std::make_shared<TableYear>();
  if (rows_) {
    if (auto read = rows_(year)) {
      for (auto& h : *read) {
        if (static_cast<int>(h.date.year()) == year) built->rows.push_back(std::move(h));
      }
    } else {
      built->failed = true;
      HolidayReadWatch::Note(read.error());
    }
  }
  if (complete_) {
    if (auto read = complete_(year)) {
      built->complete = std::move(*read);
    } else {
      built->failed = true;
      HolidayReadWatch::Note(read.error());
    }
  }
  std::shared_ptr<const TableYear> out = std::move(built);
  if (out->failed) return out;
  std::unique_lock lock(mu_);
  if (generation_.load(std::memory_order_relaxed) == generation) table_.insert_or_assign(year, out);
  return out;
}

std::shared_ptr<const HolidayService::Year> HolidayService::BuildYear(int year,
                                                                      const CourtCalendar& cal) {
  // Two concurrent misses of one year both build it and the later store stays.
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  auto table = GetTableYear(year);
  auto built = std::make_shared<Year>();
  built->failed = table->failed;
  built->first.fill(-1);
  auto& list = built->holidays;
  for (const auto& h : table->rows) {
    if (RowApplies(h, cal)) list.push_back(h);
  }
  std::array<bool, 366> taken_by_row{};
  for (const auto& h : list) taken_by_row[DayOfYear(sys_days{h.date}, year)] = true;
  // A row on the day of a computed holiday replaces it: the court's own calendar wins.
  for (auto& h : ComputedHolidays(cal, year)) {
    if (!taken_by_row[DayOfYear(sys_days{h.date}, year)]) list.push_back(std::move(h));
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto& slot = built->first[DayOfYear(sys_days{list[i].date}, year)];
    if (slot < 0) slot = static_cast<std::int16_t>(i);
  }
  if (cal.published) {
    built->complete = std::find(table->complete.begin(), table->complete.end(), cal.code) !=
                      table->complete.end();
  }
  std::shared_ptr<const Year> out = std::move(built);
  if (out->failed) return out;
  std::unique_lock lock(mu_);
  if (generation_.load(std::memory_order_relaxed) == generation) {
    cache_.insert_or_assign(Key{&cal, year}, out);
  }
  return out;
}

std::vector<Holiday> HolidayService::LoadHolidaysForYear(int year, const CourtCalendar& cal) {
  return GetYear(year, cal)->holidays;
}

std::optional<Holiday> HolidayService::IsHoliday(const Date& d, const CourtCalendar& cal) {
  int year = static_cast<int>(d.year());
  int doy = DayOfYear(sys_days{d}, year);
  if (!d.ok() || doy < 0 || doy > 365) return std::nullopt;
  const Year& y = CachedYear(year, cal);
  int slot = y.first[doy];
  if (slot < 0) return std::nullopt;
  return y.holidays[static_cast<std::size_t>(slot)];
}

bool HolidayService::IsHolidayDay(sys_days day, const CourtCalendar& cal) {
  int year = static_cast<int>(Date{day}.year());
  int doy = DayOfYear(day, year);
  if (doy < 0 || doy > 365) return false;
  return CachedYear(year, cal).first[doy] >= 0;
}

bool HolidayService::IsNonWorkingDay(const Date& d, const CourtCalendar& cal) {
  sys_days day{d};
  return IsWeekend(day) || IsHolidayDay(day, cal);
}

bool HolidayService::IsYearComplete(int year, const CourtCalendar& cal) {
  return !cal.published || CachedYear(year, cal).complete;
}

AdjustedDate HolidayService::Adjust(const Date& d, days step, const CourtCalendar& cal) {
  sys_days current{d};
  bool adjusted = false;
  for (int steps = 0; steps < kMaxAdjustSteps && (IsWeekend(current) || IsHolidayDay(current, cal));
       ++steps) {
    current += step;
    adjusted = true;
  }
  return AdjustedDate{Date{current}, d, adjusted};
}

AdjustedDate HolidayService::AdjustForNonWorkingDays(const Date& d, const CourtCalendar& cal) {
  return Adjust(d, days{1}, cal);
}

AdjustedDate HolidayService::AdjustToPrecedingWorkingDay(const Date& d, const CourtCalendar& cal) {
  return Adjust(d, days{-1}, cal);
}

std::vector<std::string> HolidayService::MovedOver(const AdjustedDate& moved,
                                                   const CourtCalendar& cal) {
  std::vector<std::string> out;
  if (!moved.adjusted) return out;
  const sys_days from{moved.original}, to{moved.date};
  const days step{to > from ? 1 : -1};
  for (sys_days d = from; d != to; d += step) {
    if (IsWeekend(d)) continue;
    const int year = static_cast<int>(Date{d}.year());
    const int doy = DayOfYear(d, year);
    if (doy < 0 || doy > 365) continue;
    const Year& y = CachedYear(year, cal);
    if (int slot = y.first[doy]; slot >= 0) {
      out.push_back(y.holidays[static_cast<std::size_t>(slot)].name);
    }
  }
  return out;
}

void HolidayService::ClearCache() {
  std::unique_lock lock(mu_);
  // Advanced under the lock: a read that began before it stores nothing after it.
  cache_.clear();
  table_.clear();
  generation_.fetch_add(1, std::memory_order_release);
}

}  // namespace services
