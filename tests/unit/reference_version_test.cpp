// Following the reference data version: when the caches built from that data are dropped.
#include "services/reference_version.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

TEST(ReferenceDataVersion, DropsWhenTheVersionMovesOrIsUnknown) {
  // Successive reads of the version (nullopt: the read fails) and whether each drops.
  struct Step {
    std::optional<std::int64_t> version;
    bool drops;
  } steps[] = {
      {7, true},             // first read: caches filled before it follow no known version
      {7, false},            // unchanged
      {7, false},            //
      {8, true},             // moved
      {std::nullopt, true},  // unreadable: a change may go unseen
      {std::nullopt, true},  //
      {8, true},             // readable again: nothing known about the time in between
      {8, false},            //
      {5, true},             // any difference, not only an advance
  };
  std::size_t at = 0;
  services::ReferenceDataVersion version([&]() -> core::Result<std::int64_t> {
    const auto& v = steps[at].version;
    if (!v) return core::Fail(core::ErrorKind::kDatabase, "connection refused");
    return *v;
  });
  int drops = 0;
  version.OnChange([&] { ++drops; });
  for (at = 0; at < std::size(steps); ++at) {
    const int before = drops;
    auto checked = version.Check();
    EXPECT_EQ(checked.has_value(), steps[at].version.has_value()) << at;
    EXPECT_EQ(drops - before, steps[at].drops ? 1 : 0) << at;
  }
}

}  // namespace
