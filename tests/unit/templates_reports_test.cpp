// Template rendering, the dashboard's reference dates and the period of a report: pure logic
// over a fixed "now" (noon UTC, so that the local date is the same in every zone of Europe).
#include <gtest/gtest.h>

#include <chrono>

#include "handlers/report_handler.hpp"
#include "services/dashboard_service.hpp"
#include "services/holidays.hpp"
#include "services/template_service.hpp"

namespace {

using namespace std::chrono;
using services::RenderData;
using services::RenderTemplate;

core::Clock::TimePoint Noon(year_month_day d) { return sys_days(d) + hours(12); }

models::Party MakeParty(std::string name, std::optional<std::string> role,
                        std::optional<std::string> rep = std::nullopt) {
  models::Party p;
  p.name = std::move(name);
  p.role = std::move(role);
  p.representative = std::move(rep);
  return p;
}

RenderData FullData() {
  RenderData d;
  models::Case c;
  c.case_number = "AZ 12/26";
  c.title = "Müller ./. Schmidt";
  c.court = "LG München I";
  c.court_ref = "7 O 123/26";
  d.case_file = c;
  d.parties = {MakeParty("Müller GmbH", "klaeger", "RAin Weber"),
               MakeParty("Schmidt AG", "beklagter", "RA Braun")};
  models::Tenant t;
  t.name = "Kanzlei Beispiel";
  t.settings.text = R"({"address":"Marienplatz 1, 80331 München"})";
  d.tenant = t;
  models::Deadline dl;
  dl.title = "Klageerwiderung";
  dl.due_date = *core::Date::Parse("2026-04-02");
  d.deadline = dl;
  d.user_name = "00000000-0000-0000-0000-000000000007";
  return d;
}

TEST(RenderTemplate, ReplacesWhatHasAValueAndKeepsTheRest) {
  const auto now = Noon(2026y / March / 5);
  RenderData no_court = FullData();
  no_court.case_file->court.reset();
  no_court.case_file->court_ref.reset();
  RenderData two_claimants = FullData();
  two_claimants.parties = {MakeParty("Erste", "klaeger", "RA Erst"), MakeParty("Zweite", "klaeger"),
                           MakeParty("Dritte", "zeuge", "RA X"),
                           MakeParty("Ohne Rolle", std::nullopt, "RA Y"),
                           MakeParty("Defendant Ltd", "defendant")};
  RenderData no_address = FullData();
  no_address.tenant->settings.text.clear();
  struct Case {
    const char* name;
    std::string content;
    RenderData data;
    std::string want;
  } cases[] = {
      {"dates", "{{date.today}} / {{date.today_long}}", {}, "05.03.2026 / 5. März 2026"},
      {"nothing but dates and user without a case",
       "{{case.number}} {{party.claimant.name}} {{deadline.title}} {{tenant.name}} "
       "{{user.name}}<{{user.email}}>",
       {},
       "{{case.number}} {{party.claimant.name}} {{deadline.title}} {{tenant.name}} <>"},
      {"every placeholder",
       "{{case.number}}|{{case.title}}|{{case.court}}|{{case.court_ref}}|"
       "{{party.claimant.name}}|{{party.claimant.representative}}|{{party.defendant.name}}|"
       "{{party.defendant.representative}}|{{tenant.name}}|{{tenant.address}}|{{user.name}}|"
       "{{deadline.title}}|{{deadline.due_date}}",
       FullData(),
       "AZ 12/26|Müller ./. Schmidt|LG München I|7 O 123/26|Müller GmbH|RAin Weber|Schmidt "
       "AG|RA Braun|Kanzlei Beispiel|Marienplatz 1, 80331 München|"
       "00000000-0000-0000-0000-000000000007|Klageerwiderung|2026-04-02"},
      {"null court stays", "{{case.number}} {{case.court}} {{case.court_ref}}", no_court,
       "AZ 12/26 {{case.court}} {{case.court_ref}}"},
      {"later claimant's name, earlier representative",
       "{{party.claimant.name}} / {{party.claimant.representative}} / "
       "{{party.defendant.name}} / {{party.defendant.representative}}",
       two_claimants, "Zweite / RA Erst / Defendant Ltd / {{party.defendant.representative}}"},
      {"address of a tenant without settings", "[{{tenant.address}}]", no_address, "[]"},
      {"unknown, spaced and upper-case names stay",
       "{{case.unknown}} {{ case.number }} {{CASE.NUMBER}} {{}} {{case.number", FullData(),
       "{{case.unknown}} {{ case.number }} {{CASE.NUMBER}} {{}} {{case.number"},
      {"extra braces around a placeholder", "{{{case.number}}} {{{{date.today}}}}", FullData(),
       "{AZ 12/26} {{05.03.2026}}"},
      {"empty", "", FullData(), ""},
  };
  for (const auto& c : cases) {
    auto got = RenderTemplate(c.content, c.data, now);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Values are inserted as text: a title that names a placeholder is never expanded, neither
// by a placeholder replaced after it nor by one it builds together with the template.
TEST(RenderTemplate, NeverExpandsAnInsertedValue) {
  RenderData d = FullData();
  d.case_file->title = "{{case.number}} {{tenant.address}}";
  d.parties = {MakeParty("{{date.today", "klaeger")};
  d.tenant->name = "}}";
  auto got = RenderTemplate(
      "{{case.title}}|{{party.claimant.name}}}}|{{party.claimant.name}}"
      "{{tenant.name}}",
      d, Noon(2026y / March / 5));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "{{case.number}} {{tenant.address}}|{{date.today}}|{{date.today}}");
}

TEST(RenderTemplate, BoundsTheResult) {
  RenderData d = FullData();
  d.case_file->title = std::string(1000, 'x');
  std::string content;
  for (int i = 0; i < 10; ++i) content += "{{case.title}}";
  const auto now = Noon(2026y / March / 5);
  EXPECT_TRUE(RenderTemplate(content, d, now, 10000));
  for (std::size_t limit : {9999u, 5u}) {
    auto over = RenderTemplate(content, d, now, limit);
    ASSERT_FALSE(over) << limit;
    EXPECT_EQ(over.error().kind(), core::ErrorKind::kInvalid);
    EXPECT_EQ(over.error().message(), "rendered document exceeds maximum size");
  }
  EXPECT_FALSE(RenderTemplate(std::string(11, 'a'), {}, now, 10));
}

TEST(FormatGermanDate, MonthNamesAndNoLeadingZero) {
  struct Case {
    year_month_day d;
    const char* want;
  } cases[] = {{2026y / January / 1, "1. Januar 2026"},
               {2026y / March / 5, "5. März 2026"},
               {2025y / May / 31, "31. Mai 2025"},
               {2024y / December / 9, "9. Dezember 2024"},
               {2026y / October / 10, "10. Oktober 2026"}};
  for (const auto& c : cases) EXPECT_EQ(services::FormatGermanDate(c.d), c.want);
}

TEST(DashboardDates, WeeksEndOnTheNextSunday) {
  struct Case {
    year_month_day today;
    const char *end_of_week, *end_of_next_week, *in_seven_days, *start_of_month;
  } cases[] = {
      {2025y / March / 12, "2025-03-16", "2025-03-23", "2025-03-19", "2025-03-01"},  // Wednesday
      {2025y / March / 16, "2025-03-23", "2025-03-30", "2025-03-23", "2025-03-01"},  // Sunday
      {2025y / March / 15, "2025-03-16", "2025-03-23", "2025-03-22", "2025-03-01"},  // Saturday
      {2025y / March / 10, "2025-03-16", "2025-03-23", "2025-03-17", "2025-03-01"},  // Monday
      {2024y / December / 30, "2025-01-05", "2025-01-12", "2025-01-06", "2024-12-01"},
  };
  for (const auto& c : cases) {
    auto d = services::DashboardDatesAt(Noon(c.today));
    EXPECT_EQ(services::FormatDate(d.today), services::FormatDate(c.today));
    EXPECT_EQ(services::FormatDate(d.end_of_week), c.end_of_week);
    EXPECT_EQ(services::FormatDate(d.end_of_next_week), c.end_of_next_week);
    EXPECT_EQ(services::FormatDate(d.in_seven_days), c.in_seven_days);
    EXPECT_EQ(services::FormatDate(d.start_of_month), c.start_of_month);
  }
}

TEST(ParseDateRange, DefaultsAndStrictDates) {
  struct Case {
    std::string query;
    std::string from, to, error;
  } cases[] = {
      {"", "2024-03-01", "2025-03-12", ""},
      {"from=&to=", "2024-03-01", "2025-03-12", ""},
      {"from=2025-01-01&to=2025-01-31", "2025-01-01", "2025-01-31", ""},
      {"to=2025-01-31", "2024-03-01", "2025-01-31", ""},
      {"from=2025-02-01&to=2025-01-01", "2025-02-01", "2025-01-01", ""},  // reversed: no rows
      {"from=2025-13-01", "", "", "invalid from (use YYYY-MM-DD)"},
      {"to=2025-02-29", "", "", "invalid to (use YYYY-MM-DD)"},
      {"from=2025-1-1", "", "", "invalid from (use YYYY-MM-DD)"},
      {"to=2025-01-31T00:00:00Z", "", "", "invalid to (use YYYY-MM-DD)"},
      {"from=0000-01-01", "", "", "invalid from (use YYYY-MM-DD)"},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.raw_query = c.query;
    auto got = handlers::ParseDateRange(r, Noon(2025y / March / 12));
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.query;
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << c.query;
    EXPECT_EQ(services::FormatDate(got->from), c.from) << c.query;
    EXPECT_EQ(services::FormatDate(got->to), c.to) << c.query;
  }
  // From a 29 February the default reaches back to 1 February of the year before.
  http::Request leap;
  auto got = handlers::ParseDateRange(leap, Noon(2024y / February / 29));
  ASSERT_TRUE(got);
  EXPECT_EQ(services::FormatDate(got->from), "2023-02-01");
}

}  // namespace
