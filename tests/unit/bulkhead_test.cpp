// The bulkhead of a route class, and the settings that size it.
#include "middleware/bulkhead.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(Bulkhead, RefusesBeyondItsBoundAndAdmitsAgainWhenOneEnds) {
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  bool release = false;
  auto bulkhead = std::make_shared<middleware::Bulkhead>("ai", 2);
  http::Handler slow = bulkhead->Wrap([&](http::Request&, http::ResponseWriter& w) {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    w.WriteHeader(200);
  });
  auto call = [&] {
    http::Request r;
    r.path = "/api/ai/summary";
    http::Recorder w;
    slow(r, w);
    return w;
  };

  std::vector<std::thread> held;
  std::vector<int> statuses(2);
  for (int i = 0; i < 2; ++i) held.emplace_back([&, i] { statuses[i] = call().status; });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return waiting == 2; }));
  }
  EXPECT_EQ(bulkhead->in_flight(), 2);
  auto refused = call();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "{\"error\":\"too many requests in flight, try again later\"}\n");
  EXPECT_EQ(refused.sent_headers.Get("Retry-After"), "5");
  EXPECT_EQ(refused.sent_headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(bulkhead->in_flight(), 2);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : held) t.join();
  EXPECT_EQ(statuses, (std::vector<int>{200, 200}));
  EXPECT_EQ(bulkhead->in_flight(), 0);
  EXPECT_EQ(call().status, 200);
}

TEST(Bulkhead, SettingsSizeEachClass) {
  const char* keys[] = {"BULKHEAD_AI",    "BULKHEAD_CALDAV",        "BULKHEAD_STORAGE",
                        "BULKHEAD_PROBE", "OUTBOUND_ALLOW_PRIVATE", "TEST_CONTROL",
                        "DB_POOL_SIZE"};
  for (const char* k : keys) ::unsetenv(k);
  std::vector<const char*> ours;  // required settings this test sets and unsets again
  for (const char* k : {"DATABASE_URL", "SUPABASE_JWT_SECRET"}) {
    if (std::getenv(k) == nullptr) {
      ::setenv(k, "x", 1);
      ours.push_back(k);
    }
  }
  auto defaults = core::Load();
  ASSERT_TRUE(defaults.has_value());
  EXPECT_FALSE(defaults->outbound_allow_private);
  EXPECT_FALSE(defaults->test_control);
  EXPECT_EQ(defaults->db_pool_size, 25);
  auto b = middleware::Bulkheads::FromConfig(*defaults);
  EXPECT_EQ(b.ai->limit(), 8);
  EXPECT_EQ(b.caldav->limit(), 4);
  EXPECT_EQ(b.storage->limit(), 12);

  ::setenv("BULKHEAD_AI", "20", 1);
  ::setenv("TEST_CONTROL", "1", 1);
  ::setenv("OUTBOUND_ALLOW_PRIVATE", "true", 1);
  ::setenv("DB_POOL_SIZE", "60", 1);
  auto set = core::Load();
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(middleware::Bulkheads::FromConfig(*set).ai->limit(), 20);
  EXPECT_TRUE(set->test_control);
  EXPECT_TRUE(set->outbound_allow_private);
  EXPECT_EQ(set->db_pool_size, 60);

  struct Case {
    const char* key;
    const char* value;
    const char* error;
  } bad[] = {{"BULKHEAD_STORAGE", "0", "BULKHEAD_STORAGE must be a positive whole number"},
             {"BULKHEAD_CALDAV", "two", "BULKHEAD_CALDAV must be a positive whole number"},
             {"TEST_CONTROL", "yes", "TEST_CONTROL must be 0 or 1"},
             {"DB_POOL_SIZE", "-1", "DB_POOL_SIZE must be a positive whole number"}};
  for (const auto& c : bad) {
    ::setenv(c.key, c.value, 1);
    auto r = core::Load();
    ASSERT_FALSE(r.has_value()) << c.key;
    EXPECT_EQ(r.error().message(), c.error);
    ::unsetenv(c.key);
  }
  for (const char* k : keys) ::unsetenv(k);
  for (const char* k : ours) ::unsetenv(k);
}

}  // namespace
