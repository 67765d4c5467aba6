// The test-control door as a handler, without a socket: who it answers and what it does.
#include "handlers/test_control.hpp"

#include <gtest/gtest.h>

#include "core/time.hpp"
#include "support/piece_body.hpp"

namespace {

using StringBody = testsupport::PieceBody;

class TestControlDoor : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.Add(std::make_shared<jobs::PeriodicTask>(
        jobs::TaskOptions{.name = "digest"}, [this](core::Clock::TimePoint now) -> core::Status {
          rounds_.push_back(core::FormatRFC3339UTC(now));
          if (fail_) return core::Fail(core::ErrorKind::kUnavailable, "smtp down");
          return {};
        }));
    core::Config config;
    handlers::RegisterTestControl(router_, config, registry_, clients::NewCurlClient());
    ASSERT_FALSE(router_.error().has_value());
  }
  void TearDown() override { Call("DELETE", "/test-control/clock"); }

  http::Recorder Call(std::string method, std::string target, std::string body = {},
                      std::string remote = "127.0.0.1:40000",
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request r;
    r.method = std::move(method);
    r.target = target;
    auto q = target.find('?');
    r.path = r.raw_path = target.substr(0, q);
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    r.remote_addr = std::move(remote);
    for (const auto& [k, v] : headers) r.headers.Add(k, v);
    StringBody reader(std::move(body));
    r.body = &reader;
    http::Recorder w;
    router_.Serve(r, w);
    return w;
  }

  jobs::Registry registry_;
  http::Router router_;
  std::vector<std::string> rounds_;
  bool fail_ = false;
};

TEST_F(TestControlDoor, FixesNowAndRunsOneRoundOfANamedJob) {
  auto set = Call("PUT", "/test-control/clock", R"({"now":"2026-03-02T08:00:00+01:00"})");
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.body, "{\"now\":\"2026-03-02T07:00:00Z\"}\n");
  EXPECT_EQ(Call("GET", "/test-control/clock").body, set.body);

  auto run = Call("POST", "/test-control/jobs/digest/run");
  EXPECT_EQ(run.status, 200);
  EXPECT_EQ(run.body, "{\"job\":\"digest\"}\n");
  EXPECT_EQ(rounds_, std::vector<std::string>{"2026-03-02T07:00:00Z"});

  fail_ = true;
  auto failed = Call("POST", "/test-control/jobs/digest/run");
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.body, "{\"error\":\"smtp down\"}\n");

  auto unknown = Call("POST", "/test-control/jobs/nothing/run");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "{\"error\":\"unknown job\"}\n");
  EXPECT_EQ(rounds_.size(), 2u);

  for (const char* bad : {"", "{}", R"({"now":"2026-03-02"})", R"({"now":"tomorrow"})"}) {
    auto r = Call("PUT", "/test-control/clock", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "{\"error\":\"now must be an RFC 3339 time\"}\n");
  }

  auto real = Call("DELETE", "/test-control/clock");
  EXPECT_EQ(real.status, 200);
  auto now = core::ParseRFC3339(real.body.substr(8, real.body.size() - 11));
  ASSERT_TRUE(now.has_value()) << real.body;
  EXPECT_LT(std::chrono::abs(*now - std::chrono::system_clock::now()), std::chrono::minutes(5));
}

// A loopback peer is answered only for itself: a request that a proxy handed on (a reverse
// proxy on this host) gets the same refusal as a peer elsewhere.
TEST_F(TestControlDoor, OnlyLoopbackPeersThatForwardNothingAreAnswered) {
  struct Case {
    std::string remote;
    std::vector<std::pair<std::string, std::string>> headers;
    bool answered;
  } cases[] = {
      {"127.0.0.1:5000", {}, true},
      {"127.8.9.10:5000", {}, true},
      {"[::1]:5000", {}, true},
      {"127.0.0.1:5000", {{"X-Forwarded-For", "203.0.113.9"}}, false},
      {"127.0.0.1:5000", {{"X-Forwarded-For", "127.0.0.1"}}, false},
      {"127.0.0.1:5000", {{"x-forwarded-for", ""}}, false},
      {"[::1]:5000", {{"Forwarded", "for=\"[2001:db8::7]\";proto=https"}}, false},
      {"127.0.0.1:5000", {{"X-Real-IP", "203.0.113.9"}}, false},
      {"127.0.0.1:5000", {{"X-Forwarded-Proto", "https"}, {"Via", "1.1 proxy"}}, true},
      {"192.0.2.7:5000", {}, false},
      {"192.0.2.7:5000", {{"X-Forwarded-For", "127.0.0.1"}}, false},
      {"[::ffff:192.0.2.7]:5000", {}, false},
      {"[2001:db8::1]:5000", {{"X-Real-IP", "::1"}}, false},
      {"", {}, false},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/test-control/jobs/digest/run", "", c.remote, c.headers);
    std::string what = c.remote + (c.headers.empty() ? "" : " " + c.headers[0].first);
    if (c.answered) {
      EXPECT_EQ(r.status, 200) << what;
    } else {
      EXPECT_EQ(r.status, 404) << what;
      EXPECT_EQ(r.body, "404 page not found\n") << what;
    }
  }
  EXPECT_EQ(rounds_.size(), 4u);
  // Nor does a refused request change the clock.
  auto refused = Call("PUT", "/test-control/clock", R"({"now":"2020-01-02T08:00:00Z"})",
                      "127.0.0.1:5000", {{"Forwarded", "for=203.0.113.9"}});
  EXPECT_EQ(refused.status, 404);
  EXPECT_NE(Call("GET", "/test-control/clock").body, "{\"now\":\"2020-01-02T08:00:00Z\"}\n");
}

}  // namespace
