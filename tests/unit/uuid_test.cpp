#include "core/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace core {
namespace {

constexpr const char* kCanonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

TEST(Uuid, ParseAcceptsTheKnownForms) {
  const std::string cases[] = {
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
      "6Ba7b810-9DaD-11d1-80B4-00c04fd430C8",
      "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
      "{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}",
      "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "URN:UUID:6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
      "Urn:Uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "6ba7b8109dad11d180b400c04fd430c8",
      "6BA7B8109DAD11D180B400C04FD430C8",
  };
  for (const auto& s : cases) {
    auto u = ParseUUID(s);
    ASSERT_TRUE(u.has_value()) << s;
    EXPECT_EQ(u->ToString(), kCanonical) << s;
  }
}

TEST(Uuid, ParseRejectsOtherText) {
  const std::string cases[] = {
      "",
      "6ba7b810-9dad-11d1-80b4-00c04fd430c",     // 35 characters
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8a",   // 37 characters
      "6ba7b8109-dad-11d1-80b4-00c04fd430c8",    // hyphen moved
      "6ba7b810-9dad-11d1-80b400-c04fd430c8",    // hyphen moved
      "6ba7b810-9dad-11d1-80b4-00c04fd430cg",    // not hex
      "6ba7b810 9dad 11d1 80b4 00c04fd430c8",    // spaces for hyphens
      "6ba7b8109dad11d180b400c04fd430cz",        // not hex, 32 characters
      "6ba7b810-9dad11d180b400c04fd430c8",       // partial hyphens
      "{6ba7b810-9dad-11d1-80b4-00c04fd430c8",   // lone brace
      "(6ba7b810-9dad-11d1-80b4-00c04fd430c8)",  // wrong brackets
      "[6ba7b810-9dad-11d1-80b4-00c04fd430c8]",
      "urn:uuid:6ba7b8109dad11d180b400c04fd430c8",
      "urn:uuid:{6ba7b810-9dad-11d1-80b4-00c04fd430c}",
      "urn-uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "uuid:urn:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "+ba7b810-9dad-11d1-80b4-00c04fd430c8",
      " 6ba7b810-9dad-11d1-80b4-00c04fd430c8",
  };
  for (const auto& s : cases) {
    auto u = ParseUUID(s);
    ASSERT_FALSE(u.has_value()) << s;
    EXPECT_EQ(u.error().kind(), ErrorKind::kInvalid) << s;
  }
}

TEST(Uuid, NewV4SetsVersionAndVariantAndDiffers) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    Uuid u = Uuid::NewV4();
    EXPECT_EQ(u.bytes()[6] >> 4, 4);
    EXPECT_EQ(u.bytes()[8] >> 6, 2);
    std::string s = u.ToString();
    EXPECT_EQ(s[14], '4');
    EXPECT_EQ(ParseUUID(s).value(), u);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_TRUE(Uuid().IsNil());
  EXPECT_FALSE(Uuid::NewV4().IsNil());
}

}  // namespace
}  // namespace core
