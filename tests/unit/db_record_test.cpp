#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
    return std::make_tuple(core::json::F("name", &WithList::name),
                           core::json::F("labels", &WithList::labels));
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

}  // namespace
