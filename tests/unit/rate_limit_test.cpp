// The token bucket of the AI routes: refill, burst, separate keys, idle cleanup, and the keys
// taken from a client address and a user.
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

// Every spelling of one address is one bucket, and so is every address of one IPv6 /64.
TEST(TokenBucket, AddressKeyIsCanonicalAndGroupsIPv6By64) {
  struct Case {
    const char* address;
    const char* key;
  } const kCases[] = {
      {"192.0.2.7:53012", "192.0.2.7"},
      {"192.0.2.7", "192.0.2.7"},
      {"[::ffff:192.0.2.7]:1", "192.0.2.7"},
      {"::FFFF:c000:0207", "192.0.2.7"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"[2001:0db8:0001:0002:0000:0000:0000:0001]:443", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"2001:db8::1", "2001:db8::/64"},
      {"2001:0:0:1::1", "2001:0:0:1::/64"},
      {"::1", "::/64"},
      {"unknown", "unknown"},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(middleware::AddressKey(c.address), c.key) << c.address;
}

// A signed-in caller spends the tokens of its address and of its user: a new address does not
// help a user, a new user does not help an address, and a refused call spends neither.
TEST(TokenBucket, AddressAndUserEachHaveABucket) {
  core::FixedClock clock(core::Clock::TimePoint(1'700'000'000s));
  auto bucket = std::make_shared<middleware::TokenBucket>(1.0 / 12, 2, &clock);
  auto h = bucket->LimitFunc([](http::Request&, http::ResponseWriter& w) { w.WriteHeader(200); });
  // "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa" for 'a'
  const auto user = [](char c) {
    std::string id(36, c);
    for (int dash : {8, 13, 18, 23}) id[dash] = '-';
    return core::ParseUUID(id).value();
  };
  struct Call {
    const char* address;
    char user;  // 0: not signed in
    int status;
  } const kCalls[] = {
      {"192.0.2.1:1", 'a', 200},       {"192.0.2.2:1", 'a', 200},
      {"192.0.2.3:1", 'a', 429},  // user a is spent; 192.0.2.3 keeps its tokens
      {"192.0.2.3:2", 'b', 200},       {"192.0.2.3:3", 'c', 200},
      {"192.0.2.3:4", 'd', 429},  // the address is spent; user d keeps its tokens
      {"192.0.2.4:1", 'd', 200},       {"2001:db8:1:2::1", 0, 200},
      {"[2001:db8:1:2::2]:9", 0, 200}, {"2001:db8:1:2:abcd::9", 0, 429},  // one /64
      {"2001:db8:1:3::1", 0, 200},
  };
  for (const auto& c : kCalls) {
    http::Request r;
    r.ctx.ip_address = c.address;
    if (c.user) r.ctx.user_id = user(c.user);
    http::Recorder w;
    h(r, w);
    EXPECT_EQ(w.status, c.status) << c.address << " " << (c.user ? c.user : '-');
  }
  clock.Set(clock.Now() + 12s);
  http::Request again;
  again.ctx.ip_address = "192.0.2.9";
  again.ctx.user_id = user('a');
  http::Recorder w;
  h(again, w);
  EXPECT_EQ(w.status, 200) << "a token came back to user a";
}

}  // namespace
