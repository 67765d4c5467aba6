#include "core/merge_patch.hpp"

#include <gtest/gtest.h>

namespace {

// The examples of RFC 7396's appendix, and the edges a settings document meets.
TEST(MergePatch, AppliesMemberByMember) {
  struct Case {
    std::string_view target, patch, result;
  };
  const Case cases[] = {
      {R"({"a":"b"})", R"({"a":"c"})", R"({"a":"c"})"},
      {R"({"a":"b"})", R"({"b":"c"})", R"({"a":"b","b":"c"})"},
      {R"({"a":"b"})", R"({"a":null})", R"({})"},
      {R"({"a":"b","b":"c"})", R"({"a":null})", R"({"b":"c"})"},
      {R"({"a":["b"]})", R"({"a":"c"})", R"({"a":"c"})"},
      {R"({"a":"c"})", R"({"a":["b"]})", R"({"a":["b"]})"},
      {R"({"a":{"b":"c"}})", R"({"a":{"b":"d","c":null}})", R"({"a":{"b":"d"}})"},
      {R"({"a":[{"b":"c"}]})", R"({"a":[1]})", R"({"a":[1]})"},
      {R"(["a","b"])", R"(["c","d"])", R"(["c","d"])"},
      {R"({"a":"b"})", R"(["c"])", R"(["c"])"},
      {R"({"a":"foo"})", "null", "null"},
      {R"({"a":"foo"})", R"("bar")", R"("bar")"},
      {R"({"e":null})", R"({"a":1})", R"({"e":null,"a":1})"},
      {R"([1,2])", R"({"a":"b","c":null})", R"({"a":"b"})"},
      {"", R"({"a":{"bb":{"ccc":null}}})", R"({"a":{"bb":{}}})"},
      // Of repeated members the last counts, in the target and in the patch.
      {R"({"a":1,"a":2})", R"({"b":3,"b":4})", R"({"a":2,"b":4})"},
  };
  for (const auto& c : cases) {
    auto merged = core::json::MergePatch(c.target, c.patch);
    ASSERT_TRUE(merged.has_value()) << c.target << " + " << c.patch;
    EXPECT_EQ(*merged, c.result) << c.target << " + " << c.patch;
  }
}

TEST(MergePatch, RefusesMalformedInput) {
  for (auto [target, patch] : {std::pair<std::string_view, std::string_view>{"{}", "{"},
                               {"{", "{}"},
                               {"{}", ""}}) {
    auto merged = core::json::MergePatch(target, patch);
    ASSERT_FALSE(merged.has_value()) << target << " + " << patch;
    EXPECT_EQ(merged.error().kind(), core::ErrorKind::kInvalid);
  }
}

}  // namespace
