#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/date.hpp"
#include "core/json.hpp"
#include "core/json_schema.hpp"
#include "core/text_enum.hpp"
#include "db/db.hpp"
#include "db/record.hpp"

namespace {

using core::Date;
using core::json::Checked;

TEST(Date, ParsesOnlyCalendarDaysAndWritesThemBackAlike) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"2026-03-30", true},
      {"0001-01-01", true},
      {"9999-12-31", true},
      {"2024-02-29", true},
      {"2026-02-29", false},
      {"2026-02-30", false},
      {"2026-3-5", false},
      {"0000-01-01", false},
      {"2026-03-30 ", false},
      {"2026-03-30T00:00:00Z", false},
      {"", false},
      {"infinity", false},
  };
  for (const auto& c : cases) {
    auto d = Date::Parse(c.text);
    ASSERT_EQ(d.has_value(), c.ok) << c.text;
    if (!d) continue;
    EXPECT_EQ(d->ToString(), c.text);
    // One form for JSON, SQL parameters and rows alike.
    EXPECT_EQ(core::json::Encode(*d), "\"" + c.text + "\"");
    EXPECT_EQ(db::ToParam(*d), c.text);
    Date read;
    ASSERT_TRUE(db::ParseColumn(c.text, read)) << c.text;
    EXPECT_EQ(read, *d);
  }
  Date column;
  EXPECT_FALSE(db::ParseColumn("2026-02-30", column));
  EXPECT_LT(*Date::Parse("2025-12-31"), *Date::Parse("2026-01-01"));
  EXPECT_FALSE(Date::From(std::chrono::year{10000} / 1 / 1));
  EXPECT_EQ(Date::From(std::chrono::year{2026} / 3 / 30), Date::Parse("2026-03-30"));
}

// A body with a required and an optional date, as creation bodies have them.
struct Body {
  std::string title;
  Checked<Date> due_date;
  Checked<Date> warning_date;
  static constexpr auto Fields() {
    using T = Body;
    return std::tuple{TARVO_FIELD(title), TARVO_FIELD(due_date), TARVO_FIELD(warning_date)};
  }
};

TEST(CheckedMember, KeepsTheRefusalForTheRouteToAnswer) {
  struct Case {
    std::string body;
    bool decodes;
    std::optional<std::string> due;  // the parsed value
    bool missing;                    // what a required member counts as not given
    std::string refusal;             // FirstRefusal over both members
  } cases[] = {
      {R"({"due_date":"2026-03-30"})", true, "2026-03-30", false, ""},
      {R"({})", true, {}, true, ""},
      {R"({"due_date":null})", true, {}, true, ""},
      {R"({"due_date":""})", true, {}, true, "invalid due_date (use YYYY-MM-DD)"},
      {R"({"due_date":"2026-02-30"})", true, {}, false, "invalid due_date (use YYYY-MM-DD)"},
      {R"({"DUE_DATE":"2026-02-30"})", true, {}, false, "invalid due_date (use YYYY-MM-DD)"},
      {R"({"due_date":"2026-03-30","warning_date":""})", true, "2026-03-30", false,
       "invalid warning_date (use YYYY-MM-DD)"},
      {R"({"due_date":"x","warning_date":"y"})",
       true,
       {},
       false,
       "invalid due_date (use YYYY-MM-DD)"},
      // A later member replaces an earlier one, refusal included.
      {R"({"due_date":"x","due_date":"2026-03-30"})", true, "2026-03-30", false, ""},
      {R"({"due_date":20260330})", false, {}, false, ""},
  };
  for (const auto& c : cases) {
    Body b;
    auto st = core::json::Decode(c.body, b);
    ASSERT_EQ(st.has_value(), c.decodes) << c.body;
    if (!c.decodes) continue;
    EXPECT_EQ(b.due_date.value ? std::optional(b.due_date.value->ToString()) : std::nullopt, c.due)
        << c.body;
    EXPECT_EQ(b.due_date.Missing(), c.missing) << c.body;
    EXPECT_EQ(core::json::FirstRefusal(b.due_date, b.warning_date), c.refusal) << c.body;
  }
  Body b;
  ASSERT_TRUE(core::json::Decode(R"({"warning_date":"2026-04-01"})", b));
  EXPECT_EQ(db::ToParam(b.due_date), std::nullopt);
  EXPECT_EQ(db::ToParam(b.warning_date), "2026-04-01");
}

// A closed set as statuses declare theirs.
enum class Stage { kOpen, kDone, kArchived };
constexpr std::array<std::string_view, 3> kStageTexts = {"open", "done", "archived"};
constexpr std::span<const std::string_view> EnumTexts(Stage) { return kStageTexts; }

TEST(TextEnum, TextsAreTheStoredFormBothWays) {
  const std::pair<Stage, std::string> stages[] = {
      {Stage::kOpen, "open"}, {Stage::kDone, "done"}, {Stage::kArchived, "archived"}};
  for (const auto& [value, text] : stages) {
    EXPECT_EQ(core::TextOf(value), text);
    EXPECT_EQ(core::ParseEnum<Stage>(text), value);
    EXPECT_EQ(core::json::Encode(value), "\"" + text + "\"");
    EXPECT_EQ(db::ToParam(value), text);
    Stage read = Stage::kOpen;
    ASSERT_TRUE(db::ParseColumn(text, read));
    EXPECT_EQ(read, value);
  }
  for (std::string other : {"Open", "closed", "", "done "}) {
    EXPECT_FALSE(core::ParseEnum<Stage>(other)) << other;
    Stage read{};
    EXPECT_FALSE(db::ParseColumn(other, read)) << other;
    core::json::Node n;
    n.kind = core::json::Node::Kind::kString;
    n.text = other;
    EXPECT_FALSE(core::json::DecodeValue(n, read)) << other;
  }
}

TEST(TypedValues, DescribedWithTheirForms) {
  core::json::SchemaSet set;
  using core::json::SchemaUse;
  EXPECT_EQ((core::json::SchemaText<Stage>(set, SchemaUse::kAnswer)),
            R"({"type":"string","enum":["open","done","archived"]})");
  EXPECT_EQ((core::json::SchemaText<std::optional<Stage>>(set, SchemaUse::kAnswer)),
            R"({"anyOf":[{"type":"string","enum":["open","done","archived"]},{"type":"null"}]})");
  EXPECT_EQ((core::json::SchemaText<Checked<Date>>(set, SchemaUse::kBody)),
            R"({"anyOf":[{"type":"string","format":"date"},{"type":"null"}]})");
}

}  // namespace
