// The holiday calendar: Easter, the computed holidays, rows of the court's calendar, the
// cache and the moves off non-working days.
#include "services/holidays.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stop_token>
#include <thread>

#include "core/cancel.hpp"

namespace {

using services::AdjustedDate;
using services::Date;
using services::FormatDate;
using services::Holiday;
using services::HolidayService;

Date D(std::string_view s) { return *services::ParseDate(s); }

std::string Easter(int year) {
  auto md = services::CalculateEasterSunday(year);
  return FormatDate(std::chrono::year{year} / md);
}

TEST(Easter, AgainstPublishedTables) {
  const char* const k2000To2035[] = {
      "2000-04-23", "2001-04-15", "2002-03-31", "2003-04-20", "2004-04-11", "2005-03-27",
      "2006-04-16", "2007-04-08", "2008-03-23", "2009-04-12", "2010-04-04", "2011-04-24",
      "2012-04-08", "2013-03-31", "2014-04-20", "2015-04-05", "2016-03-27", "2017-04-16",
      "2018-04-01", "2019-04-21", "2020-04-12", "2021-04-04", "2022-04-17", "2023-04-09",
      "2024-03-31", "2025-04-20", "2026-04-05", "2027-03-28", "2028-04-16", "2029-04-01",
      "2030-04-21", "2031-04-13", "2032-03-28", "2033-04-17", "2034-04-09", "2035-03-25"};
  for (int y = 2000; y <= 2035; ++y) EXPECT_EQ(Easter(y), k2000To2035[y - 2000]) << y;
  // The extremes of the range (22 March, 25 April) and the years where simpler formulas fail.
  for (auto [year, want] :
       std::initializer_list<std::pair<int, const char*>>{{1818, "1818-03-22"},
                                                          {1943, "1943-04-25"},
                                                          {1954, "1954-04-18"},
                                                          {1981, "1981-04-19"},
                                                          {2038, "2038-04-25"},
                                                          {2285, "2285-03-22"}}) {
    EXPECT_EQ(Easter(year), want) << year;
  }
}

TEST(FederalHolidays, ElevenInFixedOrderAllClosures) {
  auto list = services::GermanFederalHolidays(2026);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& h : list) {
    got.emplace_back(FormatDate(h.date), h.name);
    EXPECT_TRUE(h.is_closure) << h.name;
    EXPECT_FALSE(h.is_vacation) << h.name;
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"2026-01-01", "Neujahr"},
                     {"2026-04-03", "Karfreitag"},
                     {"2026-04-05", "Ostersonntag"},
                     {"2026-04-06", "Ostermontag"},
                     {"2026-05-01", "Tag der Arbeit"},
                     {"2026-05-14", "Christi Himmelfahrt"},
                     {"2026-05-24", "Pfingstsonntag"},
                     {"2026-05-25", "Pfingstmontag"},
                     {"2026-10-03", "Tag der Deutschen Einheit"},
                     {"2026-12-25", "1. Weihnachtstag"},
                     {"2026-12-26", "2. Weihnachtstag"}}));
}

TEST(FederalHolidays, MovableFeastsOverYears) {
  struct Row {
    int year;
    const char *good_friday, *easter_monday, *ascension, *whit_sunday, *whit_monday;
  } rows[] = {
      {2008, "03-21", "03-24", "05-01", "05-11", "05-12"},
      {2019, "04-19", "04-22", "05-30", "06-09", "06-10"},
      {2024, "03-29", "04-01", "05-09", "05-19", "05-20"},
      {2025, "04-18", "04-21", "05-29", "06-08", "06-09"},
      {2027, "03-26", "03-29", "05-06", "05-16", "05-17"},
      {2028, "04-14", "04-17", "05-25", "06-04", "06-05"},
      {2038, "04-23", "04-26", "06-03", "06-13", "06-14"},
  };
  for (const auto& r : rows) {
    auto list = services::GermanFederalHolidays(r.year);
    ASSERT_EQ(list.size(), 11u);
    auto day = [&](int i) { return FormatDate(list[i].date).substr(5); };
    EXPECT_EQ(day(1), r.good_friday) << r.year;
    EXPECT_EQ(day(3), r.easter_monday) << r.year;
    EXPECT_EQ(day(5), r.ascension) << r.year;
    EXPECT_EQ(day(6), r.whit_sunday) << r.year;
    EXPECT_EQ(day(7), r.whit_monday) << r.year;
  }
}

TEST(HolidayCalendar, ComputedDaysWithoutDatabase) {
  HolidayService cal(std::shared_ptr<db::Pool>{});
  struct Case {
    const char* day;
    bool non_working;
    const char* holiday;  // nullptr: none
  } cases[] = {
      {"2026-04-03", true, "Karfreitag"},
      {"2026-04-06", true, "Ostermontag"},
      {"2026-05-14", true, "Christi Himmelfahrt"},
      {"2026-05-24", true, "Pfingstsonntag"},
      {"2026-05-25", true, "Pfingstmontag"},
      {"2026-05-01", true, "Tag der Arbeit"},
      {"2026-10-03", true, "Tag der Deutschen Einheit"},  // a Saturday
      {"2026-04-02", false, nullptr},                     // Maundy Thursday
      {"2025-12-24", false, nullptr},
      {"2025-12-31", false, nullptr},
      {"2026-01-06", false, nullptr},  // Epiphany: only some Länder
      {"2026-11-01", true, nullptr},   // All Saints: only some Länder; a Sunday
      {"2026-11-02", false, nullptr},
      {"2026-01-10", true, nullptr},  // Saturday
      {"2026-01-11", true, nullptr},  // Sunday
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cal.IsNonWorkingDay(D(c.day)), c.non_working) << c.day;
    auto h = cal.IsHoliday(D(c.day));
    if (c.holiday) {
      ASSERT_TRUE(h.has_value()) << c.day;
      EXPECT_EQ(h->name, c.holiday);
    } else {
      EXPECT_FALSE(h.has_value()) << c.day;
    }
  }
}

TEST(HolidayCalendar, TwoComputedHolidaysOnOneDayBothKeptFirstWins) {
  HolidayService cal(std::shared_ptr<db::Pool>{});
  auto list = cal.LoadHolidaysForYear(2008);
  int on_may_first = 0;
  for (const auto& h : list) on_may_first += FormatDate(h.date) == "2008-05-01";
  EXPECT_EQ(list.size(), 11u);
  EXPECT_EQ(on_may_first, 2);
  EXPECT_EQ(cal.IsHoliday(D("2008-05-01"))->name, "Tag der Arbeit");
}

// A court calendar held in memory in place of the table, counting its reads.
struct Rows {
  std::vector<Holiday> rows;
  bool fail = false;
  std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);

  HolidayService::RowSource Source() const {
    return
        [rows = rows, fail = fail, reads = reads](int year) -> core::Result<std::vector<Holiday>> {
          ++*reads;
          if (fail) return core::Fail(core::ErrorKind::kDatabase, "connection refused");
          std::vector<Holiday> out;
          for (const auto& h : rows) {
            if (static_cast<int>(h.date.year()) == year) out.push_back(h);
          }
          return out;
        };
  }
};

Holiday Row(const char* day, const char* name, bool closure, bool vacation) {
  Holiday h;
  h.date = D(day);
  h.name = name;
  h.is_vacation = vacation;
  h.is_closure = closure;
  return h;
}

TEST(HolidayCalendar, TableRowsMergeWithComputedDays) {
  Rows court;
  court.rows = {
      Row("2026-03-19", "Josefstag", true, false),              // a Thursday
      Row("2026-07-20", "Gerichtsferien", false, true),         // a Monday
      Row("2026-10-03", "Einheitstag (Gericht)", true, false),  // replaces the computed day
      Row("2026-10-05", "Betriebsausflug", false, false),       // an unknown kind still counts
  };
  HolidayService cal(court.Source());

  EXPECT_TRUE(cal.IsNonWorkingDay(D("2026-03-19")));
  EXPECT_TRUE(cal.IsNonWorkingDay(D("2026-07-20")));
  EXPECT_TRUE(cal.IsNonWorkingDay(D("2026-10-05")));
  EXPECT_FALSE(cal.IsNonWorkingDay(D("2026-03-18")));
  EXPECT_TRUE(cal.IsHoliday(D("2026-07-20"))->is_vacation);
  EXPECT_EQ(cal.IsHoliday(D("2026-10-03"))->name, "Einheitstag (Gericht)");
  EXPECT_EQ(cal.IsHoliday(D("2026-04-06"))->name, "Ostermontag");

  auto list = cal.LoadHolidaysForYear(2026);
  EXPECT_EQ(list.size(), 4u + 10u);
  EXPECT_EQ(list.front().name, "Josefstag");  // the table's rows come first
  int on_october_third = 0;
  for (const auto& h : list) on_october_third += FormatDate(h.date) == "2026-10-03";
  EXPECT_EQ(on_october_third, 1);

  // A row on a weekday moves a period's end like any holiday.
  auto moved = cal.AdjustForNonWorkingDays(D("2026-03-19"));
  EXPECT_EQ(FormatDate(moved.date), "2026-03-20");
  EXPECT_TRUE(moved.adjusted);
}

TEST(HolidayCalendar, KindsOfTableRows) {
  struct Case {
    const char* kind;
    bool closure, vacation;
  } cases[] = {{"public_holiday", true, false},  {"closure", true, false},
               {"vacation", false, true},        {"Vacation", false, false},
               {"public holiday", false, false}, {"", false, false}};
  for (const auto& c : cases) {
    auto h = services::HolidayFromRow(D("2026-03-19"), "x", c.kind);
    EXPECT_EQ(h.is_closure, c.closure) << c.kind;
    EXPECT_EQ(h.is_vacation, c.vacation) << c.kind;
  }
}

TEST(HolidayCalendar, EachYearReadOnceAndFailuresReadAgain) {
  Rows court;
  court.rows = {Row("2026-03-19", "Josefstag", true, false)};
  HolidayService cal(court.Source());
  for (int i = 0; i < 3; ++i) cal.IsNonWorkingDay(D("2026-03-19"));
  cal.IsHoliday(D("2027-01-04"));
  EXPECT_EQ(*court.reads, 2);

  // A failed read serves the call that met it (computed days still apply) and is not kept:
  // once the database answers again, the year's rows count.
  auto down = std::make_shared<std::atomic<bool>>(true);
  auto reads = std::make_shared<std::atomic<int>>(0);
  HolidayService flaky([rows = court.rows, down, reads](int) -> core::Result<std::vector<Holiday>> {
    ++*reads;
    if (*down) return core::Fail(core::ErrorKind::kDatabase, "connection refused");
    return rows;
  });
  EXPECT_FALSE(flaky.IsNonWorkingDay(D("2026-03-19")));
  EXPECT_TRUE(flaky.IsNonWorkingDay(D("2026-04-03")));
  EXPECT_EQ(*reads, 2);
  *down = false;
  EXPECT_TRUE(flaky.IsNonWorkingDay(D("2026-03-19")));
  EXPECT_TRUE(flaky.IsNonWorkingDay(D("2026-03-19")));
  EXPECT_EQ(*reads, 3);  // the good read is cached

  // Likewise when only the complete years cannot be read.
  auto complete_down = std::make_shared<std::atomic<bool>>(true);
  HolidayService epo(
      [](int) -> core::Result<std::vector<Holiday>> { return std::vector<Holiday>{}; },
      [complete_down](int) -> core::Result<std::vector<std::string>> {
        if (*complete_down) return core::Fail(core::ErrorKind::kDatabase, "connection refused");
        return std::vector<std::string>{"EPO"};
      });
  const auto& office = *services::FindCalendar("EPO");
  EXPECT_FALSE(epo.IsYearComplete(2026, office));
  *complete_down = false;
  EXPECT_TRUE(epo.IsYearComplete(2026, office));
}

// A read ended by the request's cancel (the client left, the deadline passed) is the
// request's failure, not the year's: the next request reads the rows.
TEST(HolidayCalendar, CancelledReadIsNotCached) {
  auto reads = std::make_shared<std::atomic<int>>(0);
  HolidayService cal([reads](int) -> core::Result<std::vector<Holiday>> {
    ++*reads;
    if (core::CurrentCancel().Stopped()) return core::Fail(core::ErrorKind::kTimeout, "cancelled");
    return std::vector<Holiday>{Row("2026-03-19", "Josefstag", true, false)};
  });
  {
    std::stop_source left;
    left.request_stop();
    const core::Cancel cancel{.stop = left.get_token()};
    core::ScopedCancel scope(cancel);
    services::HolidayReadWatch watch;
    EXPECT_FALSE(cal.IsNonWorkingDay(D("2026-03-19")));
    EXPECT_FALSE(watch.status());  // the caller refuses the answer
  }
  services::HolidayReadWatch watch;
  EXPECT_TRUE(cal.IsNonWorkingDay(D("2026-03-19")));
  EXPECT_TRUE(watch.status());
  EXPECT_TRUE(cal.AdjustForNonWorkingDays(D("2026-03-19")).adjusted);
  EXPECT_EQ(*reads, 2);
}

// A clear that overtakes a read under way wins: the read, which may predate the change that
// caused the clear, is used by its own call but not kept.
TEST(HolidayCalendar, ReadOvertakenByAClearIsNotKept) {
  auto reads = std::make_shared<std::atomic<int>>(0);
  HolidayService* self = nullptr;
  HolidayService cal([reads, &self](int) -> core::Result<std::vector<Holiday>> {
    if (++*reads == 1) self->ClearCache();  // the change lands while the first read runs
    return std::vector<Holiday>{};
  });
  self = &cal;
  EXPECT_FALSE(cal.IsNonWorkingDay(D("2026-03-19")));
  EXPECT_FALSE(cal.IsNonWorkingDay(D("2026-03-19")));
  EXPECT_EQ(*reads, 2);
  EXPECT_FALSE(cal.IsNonWorkingDay(D("2026-03-19")));
  EXPECT_EQ(*reads, 2);
}

// Years are remembered per thread: two calendars used in turn on one thread must each
// keep their own rows, and a cleared cache must read the rows anew.
TEST(HolidayCalendar, CalendarsUsedInTurnKeepTheirOwnRows) {
  auto table = std::make_shared<std::vector<Holiday>>(
      std::vector<Holiday>{Row("2026-03-19", "Josefstag", true, false)});
  HolidayService first([table](int) -> core::Result<std::vector<Holiday>> { return *table; });
  Rows b;
  b.rows = {Row("2026-03-20", "Betriebsausflug", true, false)};
  HolidayService second(b.Source());
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(first.IsNonWorkingDay(D("2026-03-19")));
    EXPECT_FALSE(first.IsNonWorkingDay(D("2026-03-20")));
    EXPECT_FALSE(second.IsNonWorkingDay(D("2026-03-19")));
    EXPECT_TRUE(second.IsNonWorkingDay(D("2026-03-20")));
  }
  table->clear();
  EXPECT_TRUE(first.IsNonWorkingDay(D("2026-03-19")));  // still cached
  first.ClearCache();
  EXPECT_FALSE(first.IsNonWorkingDay(D("2026-03-19")));
  EXPECT_TRUE(second.IsNonWorkingDay(D("2026-03-20")));
  EXPECT_EQ(*b.reads, 1);
}

TEST(HolidayCalendar, MovesForwardAndBackward) {
  HolidayService cal(std::shared_ptr<db::Pool>{});
  struct Case {
    const char* day;
    bool backward;
    const char* want;
    bool adjusted;
  } cases[] = {
      {"2026-12-25", false, "2026-12-28", true},  // Fri, Sat, Sun
      {"2022-12-31", false, "2023-01-02", true},  // into the next year's Neujahr (a Sunday)
      {"2026-04-03", false, "2026-04-07", true},  // Good Friday to Tuesday after Easter
      {"2026-01-07", false, "2026-01-07", false}, {"2025-12-24", false, "2025-12-24", false},
      {"2025-12-27", true, "2025-12-24", true},  // Sat back past both Christmas days
      {"2023-01-01", true, "2022-12-30", true},  // back into the previous year
      {"2026-04-06", true, "2026-04-02", true},  // Easter Monday back to Maundy Thursday
      {"2026-01-07", true, "2026-01-07", false},
  };
  for (const auto& c : cases) {
    AdjustedDate a = c.backward ? cal.AdjustToPrecedingWorkingDay(D(c.day))
                                : cal.AdjustForNonWorkingDays(D(c.day));
    EXPECT_EQ(FormatDate(a.date), c.want) << c.day;
    EXPECT_EQ(FormatDate(a.original), c.day);
    EXPECT_EQ(a.adjusted, c.adjusted) << c.day;
  }
}

TEST(HolidayCalendar, MoveStopsAfterThirtyDays) {
  Rows court;
  // 40 consecutive closed days from Monday 2 March 2026 to Friday 10 April 2026.
  for (int i = 0; i < 40; ++i) {
    Date d{std::chrono::sys_days{D("2026-03-02")} + std::chrono::days{i}};
    court.rows.push_back(Row(services::FormatDate(d).c_str(), "Stillstand", true, false));
  }
  HolidayService cal(court.Source());
  auto fwd = cal.AdjustForNonWorkingDays(D("2026-03-02"));
  EXPECT_EQ(FormatDate(fwd.date), "2026-04-01");  // the 31st day of the run, still closed
  EXPECT_TRUE(fwd.adjusted);
  auto back = cal.AdjustToPrecedingWorkingDay(D("2026-04-10"));
  EXPECT_EQ(FormatDate(back.date), "2026-03-11");
  EXPECT_TRUE(back.adjusted);
  // The run, then Saturday and Sunday: exactly 30 steps reach Monday 13 April, 31 do not.
  EXPECT_EQ(FormatDate(cal.AdjustForNonWorkingDays(D("2026-03-14")).date), "2026-04-13");
  EXPECT_EQ(FormatDate(cal.AdjustForNonWorkingDays(D("2026-03-13")).date), "2026-04-12");
}

TEST(HolidayCalendar, ConcurrentFirstUseOfYears) {
  Rows court;
  court.rows = {Row("2030-03-19", "Josefstag", true, false)};
  HolidayService cal(court.Source());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int y = 2029; y <= 2032; ++y) {
        // 19 March is a weekday in all four years; only 2030 has the row.
        if (cal.IsNonWorkingDay(std::chrono::year{y} / 3 / 19) != (y == 2030)) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST(Dates, StrictParse) {
  EXPECT_EQ(FormatDate(D("2026-01-05")), "2026-01-05");
  EXPECT_EQ(FormatDate(D("2028-02-29")), "2028-02-29");
  for (const char* bad : {"2026-1-5", "05-01-2026", "2026-02-29", "2026-13-01", "2026-00-10",
                          "2026-01-00", "2026-01-05T00:00:00Z", " 2026-01-05", "2026-01-05 ", "",
                          "2026/01/05", "+026-01-05", "20260105"}) {
    EXPECT_FALSE(services::ParseDate(bad).has_value()) << bad;
  }
}

// Each forum's holidays over several years, worked out from its statutes; "" is a working
// day there. Weekdays only, so that every entry tests the holiday list itself.
TEST(CourtCalendars, HolidaysOfEachForum) {
  struct Case {
    const char* calendar;
    const char* day;
    const char* holiday;
  } cases[] = {
      {"DE", "2025-08-15", ""},
      {"DE", "2025-06-19", ""},
      {"DE", "2025-04-18", "Karfreitag"},
      {"DE-BY", "2025-08-15", ""},  // only where the municipality keeps it
      {"DE-BY-MUENCHEN", "2025-08-15", "Mariä Himmelfahrt"},
      {"DE-BY-AUGSBURG", "2025-08-08", "Augsburger Hohes Friedensfest"},
      {"DE-BY-AUGSBURG", "2025-08-15", "Mariä Himmelfahrt"},
      {"DE-BY-MUENCHEN", "2025-08-08", ""},
      {"DE-SL", "2025-08-15", "Mariä Himmelfahrt"},
      {"DE-NW", "2025-06-19", "Fronleichnam"},
      {"DE-NW", "2026-06-04", "Fronleichnam"},
      {"DE-HE", "2027-05-27", "Fronleichnam"},
      {"DE-BE", "2025-06-19", ""},
      {"DE-BW", "2026-01-06", "Heilige Drei Könige"},
      {"DE-ST", "2026-01-06", "Heilige Drei Könige"},
      {"DE-NW", "2026-01-06", ""},
      {"DE-BE", "2024-03-08", "Internationaler Frauentag"},
      {"DE-BE", "2018-03-08", ""},  // from 2019
      {"DE-MV", "2023-03-08", "Internationaler Frauentag"},
      {"DE-MV", "2022-03-08", ""},  // from 2023
      {"DE-BE", "2025-05-08", "Tag der Befreiung"},
      {"DE-BE", "2026-05-08", ""},
      {"DE-TH", "2024-09-20", "Weltkindertag"},
      {"DE-TH", "2018-09-20", ""},  // from 2019
      {"DE-HH", "2018-10-31", "Reformationstag"},
      {"DE-HH", "2016-10-31", ""},                 // from 2018
      {"DE-BW", "2017-10-31", "Reformationstag"},  // every Land in 2017
      {"DE-BW", "2018-10-31", ""},
      {"DE-SN", "2025-11-19", "Buß- und Bettag"},
      {"DE-SN", "2026-11-18", "Buß- und Bettag"},
      {"DE-BY", "2025-11-19", ""},
      {"DE-RP", "2027-11-01", "Allerheiligen"},
      {"FR", "2025-04-18", ""},  // no Good Friday
      {"FR", "2026-04-06", "Lundi de Pâques"},
      {"FR", "2027-03-29", "Lundi de Pâques"},
      {"FR", "2026-05-14", "Ascension"},
      {"FR", "2024-05-20", "Lundi de Pentecôte"},
      {"FR", "2025-06-09", "Lundi de Pentecôte"},
      {"FR", "2025-05-08", "Victoire 1945"},
      {"FR", "2026-07-14", "Fête nationale"},
      {"FR", "2026-11-11", "Armistice 1918"},
      {"FR", "2025-10-03", ""},
      {"IT", "2026-04-06", "Lunedì dell'Angelo"},
      {"IT", "2027-03-29", "Lunedì dell'Angelo"},
      {"IT", "2026-05-14", ""},  // no Ascension
      {"IT", "2024-04-25", "Festa della Liberazione"},
      {"IT", "2025-06-02", "Festa della Repubblica"},
      {"IT", "2025-12-08", "Immacolata Concezione"},
      {"IT", "2027-10-04", "San Francesco d'Assisi"},
      {"IT", "2026-01-06", "Epifania"},
      {"LU", "2025-04-18", ""},
      {"LU", "2025-10-03", ""},
      {"LU", "2025-05-09", "Journée de l'Europe"},
      {"LU", "2018-05-09", ""},  // from 2019
      {"LU", "2026-05-14", "Ascension"},
      {"LU", "2027-05-06", "Ascension"},
      {"LU", "2025-06-23", "Fête nationale"},
      {"LU", "2025-12-26", "Lendemain de Noël"},
      {"UPC-LD-MUENCHEN", "2025-08-15", ""},  // national holidays only
      {"UPC-LD-MANNHEIM", "2025-06-19", ""},
      {"UPC-CD-MUENCHEN", "2026-01-06", ""},
      {"UPC-LD-DUESSELDORF", "2025-04-18", "Karfreitag"},
      {"UPC-CD-PARIS", "2025-04-18", ""},
      {"UPC-CD-PARIS", "2025-06-09", "Lundi de Pentecôte"},
      {"UPC-CD-MILANO", "2025-12-08", "Immacolata Concezione"},
      {"UPC-COA", "2025-10-03", ""},
      {"UPC-COA", "2025-06-23", "Fête nationale"},
      {"EPO", "2025-04-18", "Karfreitag"},  // the federal holidays always close it
      {"EPO", "2025-06-19", ""},            // no row for the year
  };
  HolidayService service(std::shared_ptr<db::Pool>{});
  for (const auto& c : cases) {
    const auto* cal = services::FindCalendar(c.calendar);
    ASSERT_NE(cal, nullptr) << c.calendar;
    ASSERT_LT(std::chrono::weekday{std::chrono::sys_days{D(c.day)}}.iso_encoding(), 6u) << c.day;
    auto h = service.IsHoliday(D(c.day), *cal);
    EXPECT_EQ(h ? h->name : std::string(), c.holiday) << c.calendar << " " << c.day;
  }
  EXPECT_EQ(services::FindCalendar("de-by"), nullptr);
  EXPECT_EQ(&services::FederalCalendar(), services::FindCalendar("DE"));
  // The federal calendar is the eleven computed days and nothing more.
  EXPECT_EQ(service.LoadHolidaysForYear(2025).size(), 11u);
}

// Rows of the table by whose day they are: the country's calendars, a state's, or the
// calendar they are filed under.
TEST(CourtCalendars, RowsServeTheCalendarsTheyAreFiledFor) {
  auto row = [](const char* day, const char* name, const char* country,
                std::optional<std::string> state, std::optional<std::string> calendar) {
    Holiday h = Row(day, name, true, false);
    h.country = country;
    h.state = std::move(state);
    h.calendar = std::move(calendar);
    return h;
  };
  Rows table;
  table.rows = {
      row("2026-03-16", "national", "DE", std::nullopt, std::nullopt),
      row("2026-03-17", "bavarian", "DE", std::string("BY"), std::nullopt),
      row("2026-03-18", "bavarian-iso", "DE", std::string("DE-BY"), std::nullopt),
      row("2026-03-19", "french", "FR", std::nullopt, std::nullopt),
      row("2026-03-20", "epo", "EPO", std::nullopt, std::string("EPO")),
      row("2026-03-23", "munich", "DE", std::nullopt, std::string("DE-BY-MUENCHEN")),
  };
  HolidayService service(table.Source());
  struct Case {
    const char* calendar;
    std::vector<std::string> names;
  } cases[] = {
      {"DE", {"national"}},
      {"DE-NW", {"national"}},
      {"UPC-LD-MUENCHEN", {"national"}},
      {"DE-BY", {"national", "bavarian", "bavarian-iso"}},
      {"DE-BY-MUENCHEN", {"national", "bavarian", "bavarian-iso", "munich"}},
      {"FR", {"french"}},
      {"UPC-CD-PARIS", {"french"}},
      {"LU", {}},
      {"EPO", {"epo"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& h : service.LoadHolidaysForYear(2026, *services::FindCalendar(c.calendar))) {
      if (FormatDate(h.date) >= "2026-03-16" && FormatDate(h.date) <= "2026-03-23") {
        got.push_back(h.name);
      }
    }
    EXPECT_EQ(got, c.names) << c.calendar;
  }
  EXPECT_EQ(*table.reads, 1) << "one read of the table per year for all calendars";
}

TEST(CourtCalendars, PublishedClosingDaysAreCompleteOnlyWhereDeclared) {
  Rows table;
  HolidayService service(table.Source(), [](int year) -> core::Result<std::vector<std::string>> {
    if (year == 2020) return std::vector<std::string>{"EPO"};
    return std::vector<std::string>{};
  });
  const auto& epo = *services::FindCalendar("EPO");
  EXPECT_TRUE(service.IsYearComplete(2020, epo));
  EXPECT_FALSE(service.IsYearComplete(2026, epo));
  EXPECT_TRUE(service.IsYearComplete(2026, services::FederalCalendar()));
  HolidayService without_table(std::shared_ptr<db::Pool>{});
  EXPECT_FALSE(without_table.IsYearComplete(2020, epo));
}

TEST(CourtCalendars, MovedOverNamesTheHolidaysPassed) {
  HolidayService service(std::shared_ptr<db::Pool>{});
  const auto& de = services::FederalCalendar();
  struct Case {
    AdjustedDate moved;
    const services::CourtCalendar* cal;
    std::vector<std::string> names;
  } cases[] = {
      {service.AdjustForNonWorkingDays(D("2026-04-03"), de), &de, {"Karfreitag", "Ostermontag"}},
      {service.AdjustToPrecedingWorkingDay(D("2025-12-26"), de),
       &de,
       {"2. Weihnachtstag", "1. Weihnachtstag"}},
      {service.AdjustForNonWorkingDays(D("2026-01-31"), de), &de, {}},  // a weekend only
      {service.AdjustForNonWorkingDays(D("2026-01-30"), de), &de, {}},  // not moved
      {service.AdjustForNonWorkingDays(D("2026-04-03"), *services::FindCalendar("LU")),
       services::FindCalendar("LU"),
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service.MovedOver(c.moved, *c.cal), c.names) << FormatDate(c.moved.original);
  }
  EXPECT_EQ(FormatDate(cases[0].moved.date), "2026-04-07");
  EXPECT_EQ(FormatDate(cases[1].moved.date), "2025-12-24");
  EXPECT_EQ(FormatDate(cases[4].moved.date), "2026-04-03");
}

}  // namespace
