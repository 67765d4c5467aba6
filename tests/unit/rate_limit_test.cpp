// The token bucket of the AI routes: refill, burst, separate keys, idle cleanup, and the key
// taken from a client address.
#include "middleware/rate_limit.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(TokenBucket, RefillsLazilyUpToTheBurst) {
  core::FixedClock clock(core::Clock::TimePoint(1'700'000'000s));
  middleware::TokenBucket bucket(1.0 / 12, 10, &clock);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(bucket.Allow("a")) << i;
  EXPECT_FALSE(bucket.Allow("a"));
  EXPECT_TRUE(bucket.Allow("b"));  // a bucket per key

  // Refused calls refill too: 6 s + 6 s make one token, not two halves lost.
  clock.Set(clock.Now() + 6s);
  EXPECT_FALSE(bucket.Allow("a"));
  clock.Set(clock.Now() + 6s);
  EXPECT_TRUE(bucket.Allow("a"));
  EXPECT_FALSE(bucket.Allow("a"));

  // A clock set back adds nothing; a long pause fills the bucket, never beyond the burst.
  clock.Set(clock.Now() - 1h);
  EXPECT_FALSE(bucket.Allow("a"));
  clock.Set(clock.Now() + 1h + 1h);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(bucket.Allow("a")) << i;
  EXPECT_FALSE(bucket.Allow("a"));
}

TEST(TokenBucket, CleanupDropsOnlyBucketsIdleForTenMinutes) {
  core::FixedClock clock(core::Clock::TimePoint(1'700'000'000s));
  middleware::TokenBucket bucket(1.0 / 12, 10, &clock);
  EXPECT_TRUE(bucket.Allow("old"));
  clock.Set(clock.Now() + 5min);
  EXPECT_TRUE(bucket.Allow("recent"));
  bucket.Cleanup(clock.Now() + 5min);  // "old" idle exactly 10 minutes: kept
  EXPECT_EQ(bucket.size(), 2u);
  bucket.Cleanup(clock.Now() + 5min + 1s);
  EXPECT_EQ(bucket.size(), 1u);
  bucket.Cleanup(clock.Now() + 11min);
  EXPECT_EQ(bucket.size(), 0u);
}

TEST(TokenBucket, RefusalAnswersWithTheFixedBody) {
  auto bucket = std::make_shared<middleware::TokenBucket>(1.0 / 12, 1);
  int ran = 0;
  auto h = bucket->LimitFunc([&](http::Request&, http::ResponseWriter&) { ++ran; });
  // The context's address (trusted-proxy rule) is the key: a new port is the same client.
  auto call = [&](const char* addr) {
    http::Request r;
    r.ctx.ip_address = addr;
    r.remote_addr = "127.0.0.1:5";
    http::Recorder w;
    h(r, w);
    return w;
  };
  call("192.0.2.7:1000");
  auto refused = call("192.0.2.7:2000");
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, R"({"error":"rate limit exceeded, try again later"})");
  EXPECT_EQ(refused.sent_headers.Get("Retry-After"), "10");
  EXPECT_EQ(refused.sent_headers.Get("Content-Type"), "application/json");
}

TEST(TokenBucket, KeyIsTheAddressWithoutItsPort) {
  struct Case {
    const char* address;
    const char* host;
  } const kCases[] = {
      {"192.0.2.7:53012", "192.0.2.7"},
      {"[2001:db8::1]:53012", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},  // forwarded, without a port
      {"192.0.2.7", "192.0.2.7"},
      {"[2001:db8::1", "[2001:db8::1"},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(middleware::AddressHost(c.address), c.host) << c.address;
}

}  // namespace
