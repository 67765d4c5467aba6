#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/clock.hpp"
#include "db/db.hpp"
#include "db/record.hpp"

namespace {

TEST(DbColumnText, IntegersAndArraysRejectWhatDoesNotFit) {
  struct Case {
    const char* text;
    bool ok;
  };
  for (auto [text, ok] :
       {Case{"42", true}, Case{"-2147483648", true}, Case{"2147483648", false}, Case{"", false},
        Case{"12a", false}, Case{" 1", false}, Case{"1.0", false}}) {
    int v = 0;
    EXPECT_EQ(db::ParseColumn(text, v), ok) << '"' << text << '"';
  }
  long long big = 0;
  EXPECT_TRUE(db::ParseColumn("9223372036854775807", big));
  EXPECT_EQ(big, std::numeric_limits<long long>::max());

  struct ArrayCase {
    const char* text;
    bool ok;
    std::vector<std::int64_t> want;
  };
  const ArrayCase arrays[] = {
      {"{}", true, {}},
      {"{7}", true, {7}},
      {"{1,-2,9007199254740993}", true, {1, -2, 9007199254740993}},
      {"{1,NULL}", false, {}},
      {"{1,}", false, {}},
      {"{,1}", false, {}},
      {"1,2", false, {}},
      {"{1,2", false, {}},
  };
  for (const auto& c : arrays) {
    std::vector<std::int64_t> v{99};
    EXPECT_EQ(db::ParseColumn(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.text;
    }
  }
}

TEST(DbColumnText, FloatsBoolsAndUuids) {
  double d = 0;
  EXPECT_TRUE(db::ParseColumn("1234.5600", d));
  EXPECT_EQ(d, 1234.56);
  EXPECT_TRUE(db::ParseColumn("-Infinity", d));
  EXPECT_EQ(d, -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(db::ParseColumn("NaN", d));
  EXPECT_TRUE(std::isnan(d));
  EXPECT_FALSE(db::ParseColumn("1e400", d));  // a numeric beyond a double
  EXPECT_FALSE(db::ParseColumn("1.5x", d));

  bool b = false;
  EXPECT_TRUE(db::ParseColumn("t", b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(db::ParseColumn("f", b));
  EXPECT_FALSE(b);
  EXPECT_FALSE(db::ParseColumn("yes", b));

  core::Uuid u;
  EXPECT_FALSE(db::ParseColumn("not-a-uuid", u));
}

TEST(DbParams, DoublesAreShortestRoundTripText) {
  struct Case {
    double v;
    const char* want;
  };
  for (auto [v, want] :
       {Case{0.1, "0.1"}, Case{1e21, "1e+21"}, Case{-0.0, "-0"},
        Case{123456789.125, "123456789.125"}, Case{std::numeric_limits<double>::quiet_NaN(), "NaN"},
        Case{-std::numeric_limits<double>::infinity(), "-Infinity"}}) {
    EXPECT_EQ(db::ToParam(v), want);
  }
  EXPECT_EQ(db::ToParam(std::vector<std::int64_t>{}), "{}");
  EXPECT_EQ(db::ToParam(std::vector<std::int64_t>{1, -2, 3}), "{1,-2,3}");
}

// Members without a column form (lists of text, nested records) may sit in a record that
// is read from rows; they are only an error when the result has such a column.
struct WithList {
  std::string name;
  std::vector<std::string> labels;
  static constexpr auto Fields() {
    using T = WithList;
    return std::make_tuple(TARVO_FIELD(name), TARVO_FIELD(labels));
  }
};

TEST(DbRecordRead, RecordsWithJsonOnlyMembersCanBeRead) {
  auto rows = db::ReadAll<WithList>(db::Rows());
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  auto one = db::ReadOneExact<WithList>(db::Rows());
  ASSERT_TRUE(one);
  EXPECT_FALSE(*one);
}

// A partial update's body: optional text and a raw JSON member, as update inputs have them.
struct Patch {
  std::optional<std::string> name;
  std::optional<int> rank;
  core::json::Raw contact;
  static constexpr auto Fields() {
    using T = Patch;
    return std::make_tuple(TARVO_FIELD(name), TARVO_FIELD(rank), TARVO_FIELD(contact));
  }
};

struct Row3 {
  core::Uuid id;
  std::optional<std::string> note;
  int n = 0;
  static constexpr auto Fields() {
    using T = Row3;
    return std::make_tuple(TARVO_FIELD(id), TARVO_FIELD(note), TARVO_FIELD(n));
  }
};

TEST(DbStatements, TextsComeFromTheRecordAndPlaceholdersFollowTheValues) {
  EXPECT_EQ(db::Columns<Row3>("r."), "r.id, r.note, r.n");
  EXPECT_EQ(db::Select<Row3>("FROM t WHERE n = $1"), "SELECT id, note, n FROM t WHERE n = $1");
  EXPECT_EQ(db::InsertInto<Row3>("t") + db::Returning<Row3>(),
            "INSERT INTO t (id, note, n) VALUES ($1, $2, $3) RETURNING id, note, n");
  Row3 r{core::Uuid::NewV4(), std::nullopt, 7};
  EXPECT_EQ(db::FieldParams(r), (db::Params{r.id.ToString(), std::nullopt, "7"}));
  EXPECT_EQ(db::SetList({"a", "b"}, 3), "a = $3, b = $4");

  struct Case {
    Patch patch;
    std::string sql;
    db::Params params;
  } cases[] = {
      {{"n", std::nullopt, {}}, "UPDATE t SET name = $1 WHERE id = $2", {"n", "x"}},
      // Raw JSON that was present is set, also as the JSON null; absent raw JSON is not.
      {{std::nullopt, 2, {"null"}},
       "UPDATE t SET rank = $1, contact = $2 WHERE id = $3",
       {"2", "null", "x"}},
  };
  for (const auto& c : cases) {
    db::Builder b("update_t", "UPDATE t SET ");
    b.SetPresent(c.patch).Bind(" WHERE id = ", "x");
    EXPECT_EQ(b.query().sql, c.sql);
    EXPECT_EQ(b.params(), c.params) << c.sql;
    EXPECT_EQ(b.query().name, "update_t");
  }

  db::Builder in("by_ids", "SELECT 1 FROM t WHERE a = ");
  in.Bind("", "a").Add(" AND id IN (").BindList({"1", "2"}).Add(")");
  EXPECT_EQ(in.query().sql, "SELECT 1 FROM t WHERE a = $1 AND id IN ($2, $3)");
  EXPECT_EQ(in.params().size(), 3u);
}

TEST(DbStatements, FailuresNameTheStatement) {
  struct Refusing {
    db::Result<db::Rows> Exec(std::string_view, const db::Params&, std::string_view) {
      return std::unexpected(db::Error(core::ErrorKind::kDatabase, "boom", "42P01"));
    }
  } source;
  const db::Query q{"get_thing", "SELECT 1"};
  auto one = db::QueryOne<Row3>(source, q, 1);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "get_thing: boom");
  EXPECT_EQ(one.error().sqlstate(), "42P01");
  auto all = db::QueryAll<Row3>(source, q);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), "get_thing: boom");
}

TEST(DbStatements, NowIsTheClockAtMicroseconds) {
  using namespace std::chrono;
  auto fixed = std::make_shared<core::FixedClock>(sys_days(2026y / 3 / 1) + 1h + 2s +
                                                  nanoseconds(123456789));
  core::SetDefaultClock(fixed);
  EXPECT_EQ(db::Now().text, "2026-03-01T01:00:02.123456Z");
  core::SetDefaultClock(std::make_shared<core::SystemClock>());
}

}  // namespace
