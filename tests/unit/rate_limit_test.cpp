// The token bucket of the AI routes: refill, burst, separate keys, idle cleanup, and the keys
// taken from a client address and a user.
#include "middleware/rate_limit.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// The answer of the memory store, which cannot fail.
bool Took(core::Result<bool> taken) {
  EXPECT_TRUE(taken.has_value());
  return taken.value_or(false);
}

// A store's failure as the layer above answers it: recorded, so that a test sees it came.
struct FailureAnswers {
  std::vector<core::Error> seen;
  middleware::TokenBucket::FailureAnswer Answer() {
    return [this](http::ResponseWriter& w, const core::Error& err) {
      seen.push_back(err);
      w.WriteHeader(core::StatusFor(err.kind()));
    };
  }
};

TEST(TokenBucket, RefillsLazilyUpToTheBurst) {
  core::FixedClock clock(core::Clock::TimePoint(1'700'000'000s));
  middleware::TokenBucket bucket(1.0 / 12, 10, &clock);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(Took(bucket.Take("a"))) << i;
  EXPECT_FALSE(Took(bucket.Take("a")));
  EXPECT_TRUE(Took(bucket.Take("b")));  // a bucket per key

  // Refused calls refill too: 6 s + 6 s make one token, not two halves lost.
  clock.Set(clock.Now() + 6s);
  EXPECT_FALSE(Took(bucket.Take("a")));
  clock.Set(clock.Now() + 6s);
  EXPECT_TRUE(Took(bucket.Take("a")));
  EXPECT_FALSE(Took(bucket.Take("a")));

  // A clock set back adds nothing; a long pause fills the bucket, never beyond the burst.
  clock.Set(clock.Now() - 1h);
  EXPECT_FALSE(Took(bucket.Take("a")));
  clock.Set(clock.Now() + 1h + 1h);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(Took(bucket.Take("a"))) << i;
  EXPECT_FALSE(Took(bucket.Take("a")));
}

TEST(TokenBucket, CleanupDropsOnlyBucketsIdleForTenMinutes) {
  core::FixedClock clock(core::Clock::TimePoint(1'700'000'000s));
  auto store = std::make_shared<middleware::MemoryTokenBuckets>();
  middleware::TokenBucket bucket(store, 1.0 / 12, 10, &clock);
  EXPECT_TRUE(Took(bucket.Take("old")));
  clock.Set(clock.Now() + 5min);
  EXPECT_TRUE(Took(bucket.Take("recent")));
  // "old" idle exactly 10 minutes: kept
  EXPECT_TRUE(bucket.Cleanup(clock.Now() + 5min).has_value());
  EXPECT_EQ(store->size(), 2u);
  EXPECT_TRUE(bucket.Cleanup(clock.Now() + 5min + 1s).has_value());
  EXPECT_EQ(store->size(), 1u);
  EXPECT_TRUE(bucket.Cleanup(clock.Now() + 11min).has_value());
  EXPECT_EQ(store->size(), 0u);
}

TEST(TokenBucket, RefusalAnswersWithTheFixedBody) {
  auto bucket = std::make_shared<middleware::TokenBucket>(1.0 / 12, 1);
  int ran = 0;
  FailureAnswers failures;
  auto h =
      bucket->LimitFunc([&](http::Request&, http::ResponseWriter&) { ++ran; }, failures.Answer());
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

// Passed and refused answers alike tell the client its burst, the whole tokens left in the
// emptier of its buckets and the seconds until that one is full again.
TEST(TokenBucket, AnswersCarryTheRateLimitFields) {
  core::FixedClock clock(core::Clock::TimePoint(1'700'000'000s));
  auto bucket = std::make_shared<middleware::TokenBucket>(1.0 / 12, 3, &clock);
  FailureAnswers failures;
  auto h = bucket->LimitFunc([](http::Request&, http::ResponseWriter& w) { w.WriteHeader(200); },
                             failures.Answer());
  const auto user = core::Uuid::NewV4();
  struct Call {
    std::chrono::seconds later;  // the clock moves on by this before the call
    const char* address;
    bool signed_in;
    int status;
    const char* remaining;
    const char* reset;
  } const kCalls[] = {
      {0s, "192.0.2.1", true, 200, "2", "12"},  {0s, "192.0.2.1", true, 200, "1", "24"},
      {0s, "192.0.2.2", false, 200, "2", "12"},  // a fresh address without the user
      {0s, "192.0.2.2", true, 200, "0", "36"},   // the user's bucket is the emptier
      {0s, "192.0.2.1", true, 429, "0", "36"},   // refused: nothing taken
      {6s, "192.0.2.1", true, 429, "0", "30"},   // half a token is no call
      {6s, "192.0.2.1", true, 200, "0", "36"},
  };
  for (const auto& c : kCalls) {
    clock.Set(clock.Now() + c.later);
    http::Request r;
    r.ctx.ip_address = c.address;
    if (c.signed_in) r.ctx.user_id = user;
    http::Recorder w;
    h(r, w);
    const std::string what = std::string(c.address) + (c.signed_in ? " with user" : "");
    EXPECT_EQ(w.status, c.status) << what;
    EXPECT_EQ(w.sent_headers.Get("RateLimit-Limit"), "3") << what;
    EXPECT_EQ(w.sent_headers.Get("RateLimit-Remaining"), c.remaining) << what;
    EXPECT_EQ(w.sent_headers.Get("RateLimit-Reset"), c.reset) << what;
  }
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
  FailureAnswers failures;
  auto h = bucket->LimitFunc([](http::Request&, http::ResponseWriter& w) { w.WriteHeader(200); },
                             failures.Answer());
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

namespace {

// A store that cannot answer: the database down, or the statement past the request's deadline.
struct FailingStore final : core::TokenBuckets {
  core::ErrorKind kind;
  explicit FailingStore(core::ErrorKind k) : kind(k) {}
  core::Result<core::TakeResult> TakeAll(std::span<const std::string>, double, int,
                                         core::Clock::TimePoint) override {
    return core::Fail(kind, "connection refused");
  }
  core::Status RemoveIdle(core::Clock::TimePoint) override { return core::Fail(kind, "gone"); }
};

// A failed store neither lets the call through nor answers it as a refusal: the failure goes,
// as it is, to the answer of the layer above.
TEST(TokenBucket, AFailingStoreLetsNothingThrough) {
  for (auto kind : {core::ErrorKind::kDatabase, core::ErrorKind::kTimeout}) {
    auto bucket = std::make_shared<middleware::TokenBucket>(std::make_shared<FailingStore>(kind),
                                                            1.0 / 12, 10);
    int ran = 0;
    FailureAnswers failures;
    auto h =
        bucket->LimitFunc([&](http::Request&, http::ResponseWriter&) { ++ran; }, failures.Answer());
    http::Request r;
    r.ctx.ip_address = "192.0.2.7";
    http::Recorder w;
    h(r, w);
    EXPECT_EQ(ran, 0);
    ASSERT_EQ(failures.seen.size(), 1u);
    EXPECT_EQ(failures.seen[0].kind(), kind);
    EXPECT_EQ(w.status, core::StatusFor(kind));
    EXPECT_EQ(w.sent_headers.Get("Retry-After"), "");
    EXPECT_FALSE(bucket->Cleanup(core::Clock::TimePoint{}).has_value());
  }
}

}  // namespace
