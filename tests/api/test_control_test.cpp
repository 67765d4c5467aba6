// The test-control door over real HTTP: absent by default, loopback only when on (and only for
// requests that no proxy handed on), and its outbound probe behind a bulkhead while the peer
// it calls never answers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/api.hpp"
#include "support/http_client.hpp"
#include "support/http_peer.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Api;
using testsupport::At;
using testsupport::HttpPeer;
using testsupport::PeerReply;
using testsupport::PeerRequest;
using testsupport::ServerProcess;
using testsupport::Text;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kNotFound = "404 page not found\n";

struct DoorRoute {
  const char* method;
  const char* target;
  const char* body;
} const kDoor[] = {
    {"GET", "/test-control/clock", ""},
    {"PUT", "/test-control/clock", R"({"now":"2020-01-02T08:00:00Z"})"},
    {"DELETE", "/test-control/clock", ""},
    {"POST", "/test-control/jobs/reminders/run", ""},
    {"GET", "/test-control/probe?url=http%3A%2F%2F127.0.0.1%3A1%2F", ""},
};

std::unique_ptr<ServerProcess> StartWith(ServerProcess::Env extra) {
  auto env = Api::BaseEnv();
  for (auto& [k, v] : extra) env[k] = v;
  return ServerProcess::Start(env);
}

testsupport::Response Call(int port, std::string_view method, std::string_view target,
                           std::string_view body = {}, const testsupport::User* user = nullptr) {
  std::map<std::string, std::string> headers;
  if (user) headers["Authorization"] = "Bearer " + user->token;
  return Api::CallPort(port, method, target, headers, body);
}

std::string Probe(const std::string& url, int timeout_ms) {
  return "/test-control/probe?url=" + testsupport::PercentEncode(url) +
         "&timeout_ms=" + std::to_string(timeout_ms);
}

TEST(TestControl, AbsentUnlessTurnedOn) {
  auto& api = Api::Get();  // the suite's server: TEST_CONTROL is not set
  for (const auto& d : kDoor) {
    auto r = api.Call(d.method, d.target, nullptr, d.body);
    EXPECT_EQ(r.status, 404) << d.method << " " << d.target;
    EXPECT_EQ(r.body, kNotFound) << d.target;
  }
  auto off = StartWith({{"TEST_CONTROL", "0"}});
  ASSERT_NE(off, nullptr);
  EXPECT_EQ(Call(off->port(), "GET", "/test-control/clock").status, 404);
}

TEST(TestControl, FixesNowForTheServerAndAnswersOnlyLoopback) {
  auto on = StartWith({{"TEST_CONTROL", "1"}});
  ASSERT_NE(on, nullptr);
  const int port = on->port();
  auto firm = testsupport::NewFirm("clock");

  // Tokens are checked against the same clock, so "now" moves back, inside their lifetime.
  auto set = Call(port, "PUT", "/test-control/clock", R"({"now":"2020-01-02T08:00:00Z"})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body, "{\"now\":\"2020-01-02T08:00:00Z\"}\n");
  auto made =
      Call(port, "POST", "/api/cases", R"({"case_number":"AZ 7/20","title":"Fixed"})", &firm.owner);
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(Text(At(made.Json(), "created_at")), "2020-01-02T08:00:00Z");

  auto real = Call(port, "DELETE", "/test-control/clock");
  ASSERT_EQ(real.status, 200);
  EXPECT_GE(Text(At(real.Json(), "now")), "2026");
  auto later =
      Call(port, "POST", "/api/cases", R"({"case_number":"AZ 8/26","title":"Real"})", &firm.owner);
  ASSERT_EQ(later.status, 201) << later.body;
  EXPECT_NE(Text(At(later.Json(), "created_at")), "2020-01-02T08:00:00Z");

  auto unknown = Call(port, "POST", "/test-control/jobs/nothing/run");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, testsupport::ErrorBody("unknown job"));

  // A loopback peer that hands on a request from further away (a reverse proxy on this host)
  // is refused as a peer elsewhere is, and the clock stays as it was.
  const std::pair<const char*, const char*> kForwarded[] = {
      {"X-Forwarded-For", "203.0.113.9"}, {"Forwarded", "for=203.0.113.9;proto=https"}};
  for (const auto& [name, value] : kForwarded) {
    for (const auto& d : kDoor) {
      auto r = Api::CallPort(port, d.method, d.target, {{name, value}}, d.body);
      EXPECT_EQ(r.status, 404) << name << ": " << d.method << " " << d.target;
      EXPECT_EQ(r.body, kNotFound);
    }
  }
  auto unchanged = Call(port, "GET", "/test-control/clock");
  EXPECT_GE(Text(At(unchanged.Json(), "now")), "2026");

  // Another address of this machine is not loopback: the door is not there for it, whatever
  // it forwards, while the rest of the server answers it.
  auto address = testsupport::AdmittedLocalAddress();
  if (!address) GTEST_SKIP() << "no non-loopback address to connect from";
  for (const auto& d : kDoor) {
    test::Client client(static_cast<std::uint16_t>(port), *address);
    auto r = client.Request(d.method, d.target, {{"X-Forwarded-For", "127.0.0.1"}}, d.body);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, 404) << d.method << " " << d.target;
    EXPECT_EQ(r->body, kNotFound);
  }
  test::Client outside(static_cast<std::uint16_t>(port), *address);
  auto health = outside.Request("GET", "/health");
  ASSERT_TRUE(health.has_value()) << health.error();
  EXPECT_EQ(health->status, 200);
  auto clock = Call(port, "GET", "/test-control/clock");
  EXPECT_EQ(Text(At(clock.Json(), "now")).substr(0, 4), Text(At(real.Json(), "now")).substr(0, 4));
}

TEST(TestControl, ProbeCallsPassTheAddressGuardUnlessPrivateAddressesAreAllowed) {
  HttpPeer peer([](const PeerRequest& r) { return PeerReply{200, {}, "peer saw " + r.target}; });
  auto guarded = StartWith({{"TEST_CONTROL", "1"}});
  ASSERT_NE(guarded, nullptr);
  for (const std::string& url :
       {peer.Url("/x"), "http://localhost:" + std::to_string(peer.port()) + "/x"}) {
    auto r = Call(guarded->port(), "GET", Probe(url, 5000));
    EXPECT_EQ(r.status, 403) << url << ": " << r.body;
    EXPECT_NE(r.body.find("address not allowed"), std::string::npos) << r.body;
  }
  EXPECT_EQ(peer.connections(), 0);

  auto allowed = StartWith({{"TEST_CONTROL", "1"}, {"OUTBOUND_ALLOW_PRIVATE", "1"}});
  ASSERT_NE(allowed, nullptr);
  auto r = Call(allowed->port(), "GET", Probe(peer.Url("/x"), 5000));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"body\":\"peer saw /x\",\"status\":200}\n");
}

// While the bulkhead's worth of probes hang on a peer that never answers, the other routes
// answer promptly, one more probe is refused at once, and the hung ones end at their
// deadline: the probe's own time-out, and the request deadline where the server has one.
TEST(TestControl, HungPeerCallsHoldOnlyTheirBulkhead) {
  constexpr int kBulkhead = 3;
  constexpr int kTimeoutMs = 3000;
  HttpPeer peer([](const PeerRequest& r) {
    PeerReply reply{200, {}, "fast"};
    reply.hang = r.target == "/never";
    return reply;
  });
  auto server = StartWith({{"TEST_CONTROL", "1"},
                           {"OUTBOUND_ALLOW_PRIVATE", "1"},
                           {"BULKHEAD_PROBE", std::to_string(kBulkhead)},
                           {"HTTP_REQUEST_TIMEOUT_SECONDS", std::to_string(kTimeoutMs / 1000)}});
  ASSERT_NE(server, nullptr);
  const int port = server->port();
  auto firm = testsupport::NewFirm("bulkhead");

  struct Hung {
    int status = 0;
    std::string retry_after;
    SteadyClock::duration took{};
  };
  std::vector<Hung> hung(kBulkhead);
  std::vector<std::thread> threads;
  for (int i = 0; i < kBulkhead; ++i) {
    threads.emplace_back([&, i] {
      auto t0 = SteadyClock::now();
      test::Client client(static_cast<std::uint16_t>(port), "127.0.0.1", 60s);
      auto r = client.Request("GET", Probe(peer.Url("/never"), kTimeoutMs));
      hung[i].took = SteadyClock::now() - t0;
      if (r) hung[i].status = r->status;
    });
  }
  ASSERT_TRUE(peer.WaitForHanging(kBulkhead, 20s));

  for (int round = 0; round < 3; ++round) {
    auto t0 = SteadyClock::now();
    EXPECT_EQ(Call(port, "GET", "/health").status, 200);
    EXPECT_EQ(Call(port, "GET", "/api/cases", {}, &firm.owner).status, 200);
    EXPECT_LT(SteadyClock::now() - t0, 2s);
  }
  auto t0 = SteadyClock::now();
  auto refused = Call(port, "GET", Probe(peer.Url("/fast"), kTimeoutMs));
  EXPECT_LT(SteadyClock::now() - t0, 2s);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.Header("Retry-After"), "5");
  EXPECT_EQ(refused.body, testsupport::ErrorBody("too many requests in flight, try again later"));

  for (auto& t : threads) t.join();
  for (const auto& h : hung) {
    EXPECT_EQ(h.status, 504);
    EXPECT_GE(h.took, 2s);
    EXPECT_LT(h.took, 20s);
  }
  // The bulkhead is free again.
  auto after = Call(port, "GET", Probe(peer.Url("/fast"), kTimeoutMs));
  EXPECT_EQ(after.status, 200) << after.body;
}

}  // namespace
