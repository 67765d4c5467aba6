// Advisory locks of background rounds against the real test database: two pools stand for
// two server instances.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db/advisory_lock.hpp"
#include "support/test_db.hpp"

namespace {

using db::AdvisoryLock;

std::shared_ptr<db::Pool> Instance() {
  auto pool = db::Pool::Connect(testsupport::TestDatabaseURL());
  EXPECT_TRUE(pool.has_value()) << pool.error().message();
  return *pool;
}

TEST(AdvisoryLock, OneSessionHoldsATenantsRoundUntilItLetsGo) {
  auto a = Instance();
  auto b = Instance();
  auto tenant = core::Uuid::NewV4();
  auto other = core::Uuid::NewV4();

  auto held = AdvisoryLock::TryAcquireTenant(*a, "caldav", tenant);
  ASSERT_TRUE(held.has_value()) << held.error().message();
  ASSERT_TRUE(held->has_value());
  // The holder's session runs the round's statements.
  EXPECT_TRUE((*held)->conn().Query("SELECT 1").has_value());

  struct Case {
    std::string job;
    core::Uuid tenant;
    bool free;
  } cases[] = {{"caldav", tenant, false}, {"caldav", other, true}, {"reminders", tenant, true}};
  for (const auto& c : cases) {
    auto lock = AdvisoryLock::TryAcquireTenant(*b, c.job, c.tenant);
    ASSERT_TRUE(lock.has_value()) << lock.error().message();
    EXPECT_EQ(lock->has_value(), c.free) << c.job;
  }

  ASSERT_TRUE((*held)->Release().has_value());
  auto after = AdvisoryLock::TryAcquireTenant(*b, "caldav", tenant);
  ASSERT_TRUE(after.has_value() && after->has_value());
  {
    AdvisoryLock moved = std::move(**after);  // held by its new owner, let go at scope end
    auto meanwhile = AdvisoryLock::TryAcquireTenant(*a, "caldav", tenant);
    ASSERT_TRUE(meanwhile.has_value());
    EXPECT_FALSE(meanwhile->has_value());
  }
  after->reset();
  auto again = AdvisoryLock::TryAcquireTenant(*a, "caldav", tenant);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->has_value());
}

TEST(AdvisoryLock, TwoInstancesNeverRunOneTenantsRoundAtOnce) {
  auto tenant = core::Uuid::NewV4();
  std::atomic<int> inside{0}, overlaps{0}, ran{0};
  auto instance = [&] {
    auto pool = Instance();
    for (int i = 0; i < 100; ++i) {
      auto lock = AdvisoryLock::TryAcquireTenant(*pool, "reminders", tenant);
      ASSERT_TRUE(lock.has_value()) << lock.error().message();
      if (!lock->has_value()) continue;
      if (inside.fetch_add(1) != 0) ++overlaps;
      ++ran;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      inside.fetch_sub(1);
    }
  };
  std::thread one(instance), two(instance);
  one.join();
  two.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_GT(ran, 0);
}

}  // namespace
