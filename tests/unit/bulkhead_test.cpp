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

TEST(Bulkhead, SharesAreHalfAndAQuarterOfTheSlotsAndAtLeastOne) {
  struct Case {
    int slots, tenant, user;
  } cases[] = {{1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 2, 1}, {8, 4, 2}, {16, 8, 4}};
  for (const auto& c : cases) {
    EXPECT_EQ(middleware::Bulkhead::TenantShare(c.slots), c.tenant) << c.slots;
    EXPECT_EQ(middleware::Bulkhead::UserShare(c.slots), c.user) << c.slots;
  }
}

// Eight slots: a tenant holds four, a user two, and the class eight, whoever asks.
TEST(Bulkhead, AdmitsEachTenantAndUserUpToItsShare) {
  using Full = middleware::Bulkhead::Full;
  middleware::Bulkhead b("storage", 8);
  const auto firm_a = core::Uuid::NewV4(), firm_b = core::Uuid::NewV4();
  const auto firm_c = core::Uuid::NewV4();
  std::vector<core::Uuid> a_users, b_users;
  for (int i = 0; i < 3; ++i) a_users.push_back(core::Uuid::NewV4());
  for (int i = 0; i < 2; ++i) b_users.push_back(core::Uuid::NewV4());
  std::vector<middleware::Bulkhead::Slot> held;
  auto take = [&](const core::Uuid& tenant, const core::Uuid& user) -> std::optional<Full> {
    auto slot = b.Enter(tenant, user);
    if (!slot) return slot.error();
    held.push_back(std::move(*slot));
    return std::nullopt;
  };

  EXPECT_EQ(take(firm_a, a_users[0]), std::nullopt);
  EXPECT_EQ(take(firm_a, a_users[0]), std::nullopt);
  EXPECT_EQ(take(firm_a, a_users[0]), Full::kUser);
  EXPECT_EQ(take(firm_a, a_users[1]), std::nullopt);
  EXPECT_EQ(take(firm_a, a_users[1]), std::nullopt);
  EXPECT_EQ(take(firm_a, a_users[2]), Full::kTenant);
  // The user's share spans tenants: one account with many firms gets no more.
  EXPECT_EQ(take(firm_b, a_users[0]), Full::kUser);
  for (const auto& u : b_users) {
    EXPECT_EQ(take(firm_b, u), std::nullopt);
    EXPECT_EQ(take(firm_b, u), std::nullopt);
  }
  EXPECT_EQ(b.in_flight(), 8);
  EXPECT_EQ(take(firm_c, core::Uuid::NewV4()), Full::kClass);
  EXPECT_FALSE(b.Enter(std::nullopt, std::nullopt).has_value());
  EXPECT_EQ(b.in_flight(), 8);

  // A slot that ends makes room for its tenant's other users again.
  held.erase(held.begin());
  EXPECT_EQ(take(firm_a, a_users[2]), std::nullopt);
  EXPECT_EQ(b.in_flight(), 8);
  held.clear();
  EXPECT_EQ(b.in_flight(), 0);
  // Nothing of the shares stays behind once every slot has ended.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(take(firm_a, a_users[0]), std::nullopt);
  held.clear();
  // Without a tenant or a user only the class bound counts.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(b.Enter(std::nullopt, std::nullopt)) << i;
  EXPECT_EQ(b.in_flight(), 0);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(take(core::Uuid::NewV4(), core::Uuid::NewV4()), std::nullopt);
  EXPECT_EQ(take(firm_b, core::Uuid::NewV4()), Full::kClass);
}

// The wrapped handler keys each request by the user and tenant of its context; a tenant
// still to be confirmed by the route counts as the tenant it names. The requests nest, so
// that each holds its slot while the next one asks.
TEST(Bulkhead, WrapKeysByTheContextsUserAndTenant) {
  auto b = std::make_shared<middleware::Bulkhead>("ai", 4);  // tenant 2, user 1
  const auto firm = core::Uuid::NewV4(), other = core::Uuid::NewV4();
  struct Ask {
    core::Uuid user;
    core::Uuid tenant;
    bool confirmed;
  };
  std::vector<Ask> asks;
  std::vector<int> statuses;
  http::Handler handler;
  handler = b->Wrap([&](http::Request&, http::ResponseWriter& w) {
    w.WriteHeader(200);
    std::size_t next = statuses.size() + 1;
    if (next >= asks.size()) return;
    http::Request r;
    r.path = "/api/ai/summarize-case";
    r.ctx.user_id = asks[next].user;
    (asks[next].confirmed ? r.ctx.tenant_id : r.ctx.unconfirmed_tenant_id) = asks[next].tenant;
    http::Recorder inner;
    statuses.push_back(0);
    std::size_t mine = statuses.size() - 1;
    handler(r, inner);
    statuses[mine] = inner.status;
  });
  auto run = [&](std::vector<Ask> list) {
    asks = std::move(list);
    statuses.clear();
    http::Request r;
    r.ctx.user_id = asks[0].user;
    r.ctx.tenant_id = asks[0].tenant;
    http::Recorder w;
    handler(r, w);
    statuses.insert(statuses.begin(), w.status);
    return statuses;
  };
  const auto u1 = core::Uuid::NewV4(), u2 = core::Uuid::NewV4(), u3 = core::Uuid::NewV4();
  // A refused request ends the nesting: the ones after it are not asked.
  EXPECT_EQ(run({{u1, firm, true}, {u2, firm, false}, {u3, firm, true}}),
            (std::vector<int>{200, 200, 503}));
  EXPECT_EQ(run({{u1, firm, true}, {u1, other, true}}), (std::vector<int>{200, 503}));
  // Four firms fill the class; a fifth is turned away.
  std::vector<Ask> firms;
  for (int i = 0; i < 5; ++i)
    firms.push_back({core::Uuid::NewV4(), core::Uuid::NewV4(), i % 2 == 0});
  EXPECT_EQ(run(firms), (std::vector<int>{200, 200, 200, 200, 503}));
  EXPECT_EQ(b->in_flight(), 0);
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
