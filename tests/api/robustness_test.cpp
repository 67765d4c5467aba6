// The server under hostile or unlucky conditions: requests just over each bound, repeated
// oversized requests, redirects built from crafted paths, the database going away while
// requests run, framing meant to smuggle a request, and crowds of slow or unfinished
// requests.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/api.hpp"
#include "support/http_client.hpp"
#include "support/tcp_proxy.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testsupport::Api;
using testsupport::At;
using testsupport::Response;
using testsupport::ServerProcess;
using testsupport::Text;
using testsupport::User;

constexpr std::size_t kBodyLimit = 4096;
constexpr std::size_t kHeaderLimit = 1u << 20;  // the server's fixed header bound

std::string ErrorOf(const Response& r) { return Text(At(r.Json(), "error")); }

Response Call(int port, std::string_view method, std::string_view target, const User* user,
              std::string_view body = {}, std::map<std::string, std::string> headers = {}) {
  if (user) headers.emplace("Authorization", "Bearer " + user->token);
  return Api::CallPort(port, method, target, std::move(headers), body);
}

// A server of its own with a small JSON body bound, and one firm on it.
class Limits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto env = Api::BaseEnv();
    env["HTTP_MAX_JSON_BODY_BYTES"] = std::to_string(kBodyLimit);
    // Under AddressSanitizer freed blocks wait in a quarantine, which would read as growth;
    // other builds ignore the variable.
    env["ASAN_OPTIONS"] = "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    server_ = ServerProcess::Start(env).release();
    ASSERT_NE(server_, nullptr);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    owner_ = Api::Get().NewUser("limits");
    auto r = Call(port(), "POST", "/api/tenants", &owner_, R"({"name":"Grenzen","slug":"g"})");
    ASSERT_EQ(r.status, 201) << r.body;
    tenant_ = core::ParseUUID(Text(At(r.Json(), "id"))).value_or(core::Uuid());
  }
  static int port() { return server_->port(); }

  static ServerProcess* server_;
  User owner_;
  core::Uuid tenant_;
};
ServerProcess* Limits::server_ = nullptr;

// body padded with spaces after the value to exactly n bytes.
std::string PaddedTo(std::string body, std::size_t n) {
  if (body.size() < n) body.append(n - body.size(), ' ');
  return body;
}

TEST_F(Limits, JsonBodyAtTheBoundIsReadAndOneByteMoreIsRefusedWithTheRoutesMessage) {
  struct Case {
    std::string target, body, message;
  };
  const Case cases[] = {
      {"/api/cases", R"({"case_number":"A-1","title":"Grenzfall"})", "invalid JSON body"},
      {"/api/tenants", R"({"name":"Zweite","slug":"z"})", "invalid request body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto at = Call(port(), "POST", c.target, &owner_, PaddedTo(c.body, kBodyLimit));
    EXPECT_EQ(at.status, 201) << at.body;
    auto over = Call(port(), "POST", c.target, &owner_, PaddedTo(c.body, kBodyLimit + 1));
    EXPECT_EQ(over.status, 400) << over.body;
    EXPECT_EQ(ErrorOf(over), c.message);
  }
}

TEST_F(Limits, NestingDeeperThanTheParserAllowsIsABadBody) {
  // The body object is one level; "x" adds the rest.
  auto body = [](int depth) {
    return R"({"case_number":"N-1","title":"Tief","x":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  EXPECT_EQ(Call(port(), "POST", "/api/cases", &owner_, body(core::json::kMaxDepth)).status, 201);
  auto over = Call(port(), "POST", "/api/cases", &owner_, body(core::json::kMaxDepth + 1));
  EXPECT_EQ(over.status, 400) << over.body;
  EXPECT_EQ(ErrorOf(over), "invalid JSON body");

  // A body as deep as the default bound allows must not exhaust the server's stack.
  auto& api = Api::Get();
  auto owner = api.NewUser("deep");
  api.NewTenant(owner, "Tief");
  std::string deep = std::string(1u << 20, '[') + std::string(1u << 20, ']');
  auto r = api.Call("POST", "/api/cases", &owner, deep);
  EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
  EXPECT_EQ(api.Call("GET", "/health").status, 200);
}

// Header fields as Fillers of `each` bytes until `total` bytes.
std::map<std::string, std::string> Fillers(std::size_t each, std::size_t total) {
  std::map<std::string, std::string> h;
  for (std::size_t i = 0; i * each < total; ++i) {
    h.emplace("X-Filler-" + std::to_string(i), std::string(each, 'a'));
  }
  return h;
}

TEST_F(Limits, HeadersOverTheBoundAnswer431AndTheServerCarriesOn) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> headers;
    int status;
  };
  const Case cases[] = {
      {"just under the bound", Fillers(60 * 1024, kHeaderLimit - 64 * 1024), 200},
      {"over the bound", Fillers(60 * 1024, kHeaderLimit + 1), 431},
      // More than one field can hold, though the whole header is within the bound.
      {"one field over 64 KiB", Fillers(64 * 1024, 64 * 1024), 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call(port(), "GET", "/health", nullptr, {}, c.headers).status, c.status);
    EXPECT_EQ(Call(port(), "GET", "/health", nullptr).status, 200);
  }
}

TEST_F(Limits, PageSizesAreClampedToTheirBound) {
  auto done = Api::Get().db().Query(
      "INSERT INTO cases (id, tenant_id, case_number, title, status, metadata, created_at, "
      "updated_at) SELECT gen_random_uuid(), $1, 'P-' || n, 'Seite', 'active', '{}', now(), "
      "now() FROM generate_series(1, 101) AS n",
      tenant_);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  struct Case {
    std::string query;
    std::size_t rows;
  };
  // Paging values are 64-bit; beyond that they count as missing. An offset past the end is
  // an empty page, never the first one again.
  const Case cases[] = {{"limit=100", 100},
                        {"limit=101", 100},
                        {"limit=1000", 100},
                        {"limit=2147483648", 100},
                        {"limit=9223372036854775807", 100},
                        {"limit=9223372036854775808", 20},
                        {"limit=-1", 20},
                        {"offset=100", 1},
                        {"offset=2147483648", 0},
                        {"offset=9223372036854775807", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Call(port(), "GET", "/api/cases?" + c.query, &owner_);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    auto json = r.Json();
    EXPECT_EQ(At(json, "cases").items.size(), c.rows);
    EXPECT_EQ(Text(At(json, "total")), "101");
  }
}

TEST_F(Limits, RepeatedOversizedBodiesDoNotGrowTheServer) {
  const pid_t pid = server_->pid();
  std::string body = PaddedTo(R"({"case_number":"M-1","title":"Speicher"})", 64 * 1024);
  long after_warmup = 0;
  int refused = 0;
  for (int i = 1; i <= 200; ++i) {
    auto r = Call(port(), "POST", "/api/cases", &owner_, body);
    if (r.status == 400) ++refused;
    if (i == 20) after_warmup = testsupport::ProcessMemoryKb(pid);
  }
  long after = testsupport::ProcessMemoryKb(pid);
  EXPECT_EQ(refused, 200);
  ASSERT_GT(after_warmup, 0);
  EXPECT_LT(after - after_warmup, 4 * 1024)
      << "VmRSS " << after_warmup << " kB -> " << after << " kB";
}

// A cleaned path is sent back as a redirect; it must stay on this site. Browsers read a
// backslash as a slash, so "/\host" leaves it just like "//host".
TEST_F(Limits, RedirectsForUncleanPathsStayOnThisSite) {
  const std::string paths[] = {
      "/api/..//evil.example/",
      "/x/../\\evil.example/",
      "/x/..\\/evil.example/",
      "/.\\\\evil.example",
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    auto r = Call(port(), "GET", path, nullptr);
    if (r.status != 301) continue;
    auto location = r.Header("Location");
    ASSERT_FALSE(location.empty());
    EXPECT_EQ(location[0], '/');
    if (location.size() > 1) {
      EXPECT_NE(location[1], '/') << location;
      EXPECT_NE(location[1], '\\') << location;
    }
  }
}

// A settings body that repeats "caldav" or "password" leaves no password readable anywhere.
TEST_F(Limits, RepeatedSettingsMembersStoreNoPasswordInTheClear) {
  auto r = Call(port(), "PUT", "/api/tenants/" + tenant_.ToString() + "/settings", &owner_,
                R"({"caldav":{"password":"erstes-geheimnis"},)"
                R"("caldav":{"url":"https://dav.example/","password":"zweites-geheimnis",)"
                R"("password":"drittes-geheimnis"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find("geheimnis"), std::string::npos) << r.body;
  auto rows = Api::Get().db().Query(
      "SELECT coalesce((SELECT settings::text FROM tenants WHERE id = $1), '') || "
      "coalesce((SELECT string_agg(new_values::text, ' ') FROM audit_log WHERE tenant_id = $1), "
      "'')",
      tenant_);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  std::string stored(rows->Text(0, 0));
  EXPECT_EQ(stored.find("geheimnis"), std::string::npos) << stored;
}

// ---- the database going away ----

// Brings the test database down and up again: the real cluster restarted where this process
// may do so (pg_virtualenv as root), else a relay in front of it cut and restored.
class Outage {
 public:
  Outage() {
    const char* version = std::getenv("PGVERSION");
    if (version && *version && ::geteuid() == 0 &&
        std::system("command -v pg_ctlcluster >/dev/null 2>&1") == 0) {
      // Stop, then start: "restart" decides whether the cluster runs by a pid file under
      // /var/run that every throw-away cluster of this version on the host shares, and
      // skips the stop when another cluster has just removed it.
      const std::string cluster = std::string("pg_ctlcluster ") + version + " regress ";
      restart_ = cluster + "stop -m fast >/dev/null && " + cluster + "start >/dev/null";
    } else {
      auto [host, port] = testsupport::TestDatabaseHostPort();
      proxy_ =
          std::make_unique<testsupport::TcpProxy>(host == "localhost" ? "127.0.0.1" : host, port);
      proxy_->Start();
    }
  }
  // The DATABASE_URL a server under test is to use.
  std::string DatabaseURL() const {
    return proxy_ ? testsupport::TestDatabaseURLVia(proxy_->port())
                  : testsupport::TestDatabaseURL();
  }
  bool restarts_cluster() const { return !proxy_; }
  // Returns once the database accepts connections again.
  bool Run() {
    if (proxy_) {
      proxy_->Stop();
      std::this_thread::sleep_for(std::chrono::seconds(2));
      proxy_->Start();
      return true;
    }
    return std::system(restart_.c_str()) == 0;
  }

 private:
  std::string restart_;
  std::unique_ptr<testsupport::TcpProxy> proxy_;
};

// Retries until both calls succeed `streak` times in a row or the deadline passes; the
// first calls after an outage may meet pooled connections the database has dropped.
bool Healthy(int port, const User& user, int streak, Clock::duration within) {
  auto deadline = Clock::now() + within;
  int ok = 0;
  while (Clock::now() < deadline) {
    bool good = Call(port, "GET", "/health", nullptr).status == 200 &&
                Call(port, "GET", "/api/me", &user).status == 200;
    ok = good ? ok + 1 : 0;
    if (ok >= streak) return true;
    if (!good) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(DatabaseFaults, RequestsDuringARestartEndInTimeAndLeaveNoHalfWrittenTenant) {
  auto& api = Api::Get();
  Outage outage;
  auto env = Api::BaseEnv();
  env["DATABASE_URL"] = outage.DatabaseURL();
  env["DB_ACQUIRE_TIMEOUT_SECONDS"] = "5";
  // One user creates tenants throughout the outage: no daily bound may refuse them.
  env["TENANT_CREATE_PER_DAY"] = "1000000";
  auto server = ServerProcess::Start(env);
  ASSERT_NE(server, nullptr);
  const int port = server->port();

  auto user = api.NewUser("outage");
  ASSERT_EQ(Call(port, "POST", "/api/tenants", &user, R"({"name":"Erste","slug":"e"})").status,
            201);
  ASSERT_TRUE(Healthy(port, user, 1, std::chrono::seconds(5)));
  const std::string prefix = "outage-" + core::Uuid::NewV4().ToString().substr(0, 8);

  constexpr auto kRequestBound = std::chrono::seconds(15);
  std::atomic<bool> stop{false};
  std::mutex mu;
  Clock::duration slowest{};
  int created = 0, failed = 0;
  std::vector<std::thread> load;
  for (int t = 0; t < 4; ++t) {
    load.emplace_back([&, t] {
      const auto give_up = Clock::now() + std::chrono::seconds(60);
      for (int i = 0; i < 20000 && !stop && Clock::now() < give_up; ++i) {
        auto start = Clock::now();
        Response r = i % 2 == 0 ? Call(port, "POST", "/api/tenants", &user,
                                       R"({"name":")" + prefix + "-" + std::to_string(t) + "-" +
                                           std::to_string(i) + R"(","slug":"o"})")
                                : Call(port, "GET", "/api/me", &user);
        auto took = Clock::now() - start;
        std::lock_guard lock(mu);
        slowest = std::max(slowest, took);
        if (i % 2 == 0) (r.status == 201 ? created : failed)++;
      }
    });
  }

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto outage_start = Clock::now();
  bool came_back = outage.Run();
  auto back = Clock::now();
  bool healthy = came_back && Healthy(port, user, 3, std::chrono::seconds(10));
  auto recovered = Clock::now() - back;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  for (auto& th : load) th.join();

  EXPECT_TRUE(came_back) << "the database did not come back";
  EXPECT_TRUE(healthy) << "no success within 10 s of the database coming back";
  EXPECT_TRUE(server->running());
  EXPECT_LT(slowest, kRequestBound)
      << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
  std::cerr << "[ outage ] " << (outage.restarts_cluster() ? "cluster restart " : "relay cut ")
            << std::chrono::duration_cast<std::chrono::milliseconds>(back - outage_start).count()
            << " ms; requests ok again after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(recovered).count()
            << " ms; tenants created " << created << ", failed " << failed << "\n";

  // The test's own pool met the same restart: retry past its dropped connections.
  std::optional<db::Rows> orphans;
  for (int i = 0; i < 10 && !orphans; ++i) {
    auto rows = api.db().Query(
        "SELECT count(*) FROM tenants t WHERE t.name LIKE $1 || '%' AND NOT EXISTS "
        "(SELECT 1 FROM user_tenants ut WHERE ut.tenant_id = t.id AND ut.role = 'owner')",
        prefix);
    if (rows) orphans = std::move(*rows);
  }
  ASSERT_TRUE(orphans.has_value());
  EXPECT_EQ(orphans->Text(0, 0), "0") << "tenants without their owner";

  // The shared server of the other tests met it too.
  auto other = api.NewUser("after-outage");
  api.NewTenant(other, "Danach");
  EXPECT_TRUE(Healthy(api.port(), other, 3, std::chrono::seconds(10)));
}

// ---- framing, and the server's own answers ----

// The hardening headers every answer carries.
void ExpectSecurityHeaders(const test::HttpResponse& r) {
  const std::pair<std::string_view, std::string_view> kHeaders[] = {
      {"X-Frame-Options", "DENY"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-XSS-Protection", "1; mode=block"},
      {"Strict-Transport-Security", "max-age=31536000; includeSubDomains"},
      {"Referrer-Policy", "strict-origin-when-cross-origin"},
  };
  for (const auto& [name, value] : kHeaders) EXPECT_EQ(r.Header(name), value) << name;
}

// A request whose body's end the server cannot be sure of is refused and ends its
// connection: what follows its header, here a request of its own, is never answered.
TEST(Framing, UncertainFramingIsRefusedAndWhatFollowsIsNeverServed) {
  const std::string inner = "GET /health HTTP/1.1\r\nHost: t\r\n\r\n";
  // A server that took the outer body as chunked (or as 5 bytes long) would see it end here.
  const std::string chunked_end = "0\r\n\r\n";
  struct Case {
    std::string name, fields, body;
  };
  const Case cases[] = {
      {"xchunked", "Host: t\r\nTransfer-Encoding: xchunked\r\n", chunked_end},
      {"chunked, identity", "Host: t\r\nTransfer-Encoding: chunked, identity\r\n", chunked_end},
      {"identity", "Host: t\r\nTransfer-Encoding: identity\r\n", chunked_end},
      {"gzip", "Host: t\r\nTransfer-Encoding: gzip\r\n", chunked_end},
      {"gzip beside a length", "Host: t\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n",
       chunked_end},
      {"chunked beside a length", "Host: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n",
       chunked_end},
      {"no host", "Content-Length: 0\r\n", ""},
      {"two hosts", "Host: a\r\nHost: b\r\nContent-Length: 0\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Client client(static_cast<std::uint16_t>(Api::Get().port()));
    ASSERT_TRUE(client.Send("POST /api/cases HTTP/1.1\r\n" + c.fields + "\r\n" + c.body + inner));
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->Header("Connection"), "close");
    ExpectSecurityHeaders(*r);
    auto rest = client.ReadUntilClosed();
    ASSERT_TRUE(rest) << rest.error();
    EXPECT_EQ(*rest, "");
  }
}

// Every kind of answer carries the hardening headers: the parser's refusals, a preflight,
// and those of the token gate, the router and a handler.
TEST(Answers, EveryKindCarriesTheSecurityHeaders) {
  auto& api = Api::Get();
  auto user = api.NewUser("answers");
  api.NewTenant(user, "Antworten");
  const std::string bearer = "Authorization: Bearer " + user.token + "\r\n";
  struct Case {
    std::string name, request;
    int status;
  };
  const Case cases[] = {
      {"not HTTP", "HELLO\r\n\r\n", 400},
      {"field over 64 KiB",
       "GET /health HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       431},
      {"preflight",
       "OPTIONS /api/cases HTTP/1.1\r\nHost: t\r\nOrigin: " +
           std::string(testsupport::kTestOrigin) +
           "\r\nAccess-Control-Request-Method: POST\r\n\r\n",
       204},
      {"no token", "GET /api/cases HTTP/1.1\r\nHost: t\r\n\r\n", 401},
      {"no route", "GET /api/nothing-here HTTP/1.1\r\nHost: t\r\n" + bearer + "\r\n", 404},
      {"wrong method", "DELETE /api/cases HTTP/1.1\r\nHost: t\r\n" + bearer + "\r\n", 405},
      {"a read", "GET /api/cases HTTP/1.1\r\nHost: t\r\n" + bearer + "\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Client client(static_cast<std::uint16_t>(api.port()));
    ASSERT_TRUE(client.Send(c.request));
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, c.status);
    ExpectSecurityHeaders(*r);
  }
}

// An answer given before the body came ends the connection: the rest of the body is
// neither waited for nor read in a handler.
TEST_F(Limits, EarlyAnswersCloseTheConnectionWithoutTheRestOfTheBody) {
  const std::string bearer = "Authorization: Bearer " + owner_.token + "\r\n";
  const std::string over_bound = "Content-Length: 100000000\r\n";
  const std::string on_request = "Content-Length: 1000\r\nExpect: 100-continue\r\n";
  struct Case {
    std::string name, head;
    int status;
  };
  const Case cases[] = {
      {"no token, body over the bound", "POST /api/cases HTTP/1.1\r\nHost: t\r\n" + over_bound,
       401},
      {"no token, body on request", "POST /api/cases HTTP/1.1\r\nHost: t\r\n" + on_request, 401},
      {"wrong method, body over the bound",
       "DELETE /api/cases HTTP/1.1\r\nHost: t\r\n" + bearer + over_bound, 405},
      {"wrong method, body on request",
       "DELETE /api/cases HTTP/1.1\r\nHost: t\r\n" + bearer + on_request, 405},
      {"body over the bound", "POST /api/cases HTTP/1.1\r\nHost: t\r\n" + bearer + over_bound, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Client client(static_cast<std::uint16_t>(port()), "127.0.0.1", 5s);
    auto start = Clock::now();
    ASSERT_TRUE(client.Send(c.head + "\r\n{\"case_number\":"));
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << r.error();
    // The final answer first: no "100 Continue" asks for the body.
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->Header("Connection"), "close");
    auto rest = client.ReadUntilClosed();
    ASSERT_TRUE(rest) << rest.error();
    EXPECT_EQ(*rest, "");
    // At once, and closed after a short linger: generous bounds, far below the body deadline.
    EXPECT_LT(Clock::now() - start, 4s);
  }
  EXPECT_EQ(Call(port(), "GET", "/health", nullptr).status, 200);
}

// ---- many connections at once ----

// Raises this process's descriptor limit towards the hard one (servers started later
// inherit it); the soft limit after.
rlim_t RaiseDescriptorLimit(rlim_t want) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < want) {
    lim.rlim_cur = std::min(want, lim.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::getrlimit(RLIMIT_NOFILE, &lim);
  }
  return lim.rlim_cur;
}

// Many connections to one server driven from one thread: each sends what it has pending as
// its socket takes it and keeps what arrives.
class Crowd {
 public:
  struct Peer {
    int fd = -1;
    std::string_view pending;  // still to send; the text outlives the crowd's use of it
    std::string received;
    Clock::time_point opened, answered;  // answered: first byte received
    bool open() const { return fd >= 0; }
    int status() const { return received.size() >= 12 ? std::atoi(received.c_str() + 9) : 0; }
  };

  Crowd() = default;
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;
  ~Crowd() {
    for (auto& p : peers) Close(p);
  }

  // Opens n connections, each with a send buffer of sndbuf bytes and a receive buffer of
  // rcvbuf bytes (0: the default).
  ::testing::AssertionResult Open(int port, int n, int sndbuf = 0, int rcvbuf = 0) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < n; ++i) {
      Peer p;
      p.fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (p.fd < 0) return ::testing::AssertionFailure() << "socket: " << std::strerror(errno);
      if (sndbuf > 0) ::setsockopt(p.fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
      if (rcvbuf > 0) ::setsockopt(p.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
      if (::connect(p.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int err = errno;
        ::close(p.fd);
        return ::testing::AssertionFailure() << "connect " << i << ": " << std::strerror(err);
      }
      ::fcntl(p.fd, F_SETFL, ::fcntl(p.fd, F_GETFL) | O_NONBLOCK);
      p.opened = Clock::now();
      peers.push_back(std::move(p));
    }
    return ::testing::AssertionSuccess();
  }

  // Sends and receives until `tick` (called between rounds) returns false or `for_at_most`
  // has passed. A peer is closed once the server has closed its side.
  void Pump(Clock::duration for_at_most, const std::function<bool()>& tick) {
    auto until = Clock::now() + for_at_most;
    std::vector<pollfd> fds;
    std::vector<Peer*> polled;
    char buf[16384];
    while (Clock::now() < until && tick()) {
      fds.clear();
      polled.clear();
      for (auto& p : peers) {
        if (!p.open()) continue;
        fds.push_back({p.fd, static_cast<short>(POLLIN | (p.pending.empty() ? 0 : POLLOUT)), 0});
        polled.push_back(&p);
      }
      if (fds.empty()) return;
      if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        Peer& p = *polled[i];
        if (fds[i].revents & POLLOUT) {
          ssize_t n = ::send(p.fd, p.pending.data(), p.pending.size(), MSG_NOSIGNAL);
          if (n > 0) p.pending.remove_prefix(static_cast<std::size_t>(n));
        }
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
          if (n > 0) {
            if (p.received.empty()) p.answered = Clock::now();
            p.received.append(buf, static_cast<std::size_t>(n));
          } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            Close(p);
          }
        }
      }
    }
  }

  static void Close(Peer& p) {
    if (p.fd >= 0) ::close(p.fd);
    p.fd = -1;
  }

  std::vector<Peer> peers;
};

std::chrono::milliseconds Ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// Bodies that trickle in hold no handler: while 200 of them are on their way (half of them
// with a valid token), a health check and an authenticated read answer as fast as ever,
// and each slow body with a token is cut at its one deadline, however often a byte comes.
// Those without a token are refused at once, without their body.
TEST(ManyConnections, SlowBodiesHoldNoHandlerAndEndAtTheirDeadline) {
  constexpr int kSlow = 200;
  constexpr auto kBodyDeadline = 2s;  // HTTP_IO_TIMEOUT_SECONDS below
  ASSERT_GE(RaiseDescriptorLimit(1024), rlim_t{kSlow + 200});
  auto env = Api::BaseEnv();
  env["HTTP_IO_TIMEOUT_SECONDS"] = "2";
  auto server = ServerProcess::Start(env);
  ASSERT_NE(server, nullptr);
  const int port = server->port();
  auto user = Api::Get().NewUser("slow-bodies");
  ASSERT_EQ(Call(port, "POST", "/api/tenants", &user, R"({"name":"Langsam","slug":"l"})").status,
            201);

  // Prompt: each answered within this, far above what either takes on its own.
  constexpr auto kPrompt = 1s;
  auto timed = [&](std::string_view target, const User* u) {
    auto start = Clock::now();
    int status = Call(port, "GET", target, u).status;
    return std::pair{status, Clock::now() - start};
  };

  const std::string head =
      "POST /api/cases HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
      "Content-Length: 1000\r\n";
  const std::string with_token = head + "Authorization: Bearer " + user.token + "\r\n\r\n{";
  const std::string without = head + "\r\n{";
  Crowd crowd;
  ASSERT_TRUE(crowd.Open(port, kSlow));
  for (int i = 0; i < kSlow; ++i) crowd.peers[i].pending = i % 2 == 0 ? with_token : without;

  // One byte to each unanswered connection every 200 ms.
  static constexpr std::string_view kByte = " ";
  std::thread pump([&] {
    auto next = Clock::now();
    crowd.Pump(kBodyDeadline + 6s, [&] {
      int open = 0;
      bool trickle = Clock::now() >= next;
      if (trickle) next += 200ms;
      for (auto& p : crowd.peers) {
        if (p.open()) ++open;
        if (trickle && p.open() && p.received.empty() && p.pending.empty()) p.pending = kByte;
      }
      return open > 0;
    });
  });

  // While they are held: in the first half of the body deadline, before any slow one may
  // be answered (checked below).
  const auto held_from = Clock::now();
  int calls = 0;
  Clock::duration slowest{};
  while (Clock::now() - held_from < kBodyDeadline / 2) {
    for (const User* u : {static_cast<const User*>(nullptr), static_cast<const User*>(&user)}) {
      auto [status, took] = timed(u ? "/api/cases" : "/health", u);
      EXPECT_EQ(status, 200);
      slowest = std::max(slowest, took);
      ++calls;
    }
  }
  pump.join();
  EXPECT_LT(slowest, kPrompt) << "slowest of " << calls << " calls: " << Ms(slowest).count()
                              << " ms";

  Clock::duration first_cut = Clock::duration::max(), last_cut{}, slowest_refusal{};
  for (int i = 0; i < kSlow; ++i) {
    const auto& p = crowd.peers[i];
    SCOPED_TRACE("connection " + std::to_string(i));
    ASSERT_FALSE(p.received.empty()) << "never answered";
    // Each gets an answer: the token gate's without a token, else a bad body once cut short.
    EXPECT_EQ(p.status(), i % 2 == 0 ? 400 : 401) << p.received.substr(0, 200);
    EXPECT_NE(p.received.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_FALSE(p.open());
    if (i % 2 == 0) {
      first_cut = std::min(first_cut, p.answered - p.opened);
      last_cut = std::max(last_cut, p.answered - p.opened);
    } else {
      slowest_refusal = std::max(slowest_refusal, p.answered - p.opened);
    }
  }
  EXPECT_LT(slowest_refusal, kPrompt) << Ms(slowest_refusal).count() << " ms";
  // Not before the deadline, and not long after it (the sweep runs every 250 ms).
  EXPECT_GE(first_cut, kBodyDeadline - 50ms) << Ms(first_cut).count() << " ms";
  EXPECT_LT(last_cut, kBodyDeadline + 2s) << Ms(last_cut).count() << " ms";
  std::cerr << "[ slow bodies ] " << calls << " calls meanwhile, slowest " << Ms(slowest).count()
            << " ms; bodies cut after " << Ms(first_cut).count() << " to " << Ms(last_cut).count()
            << " ms\n";
}

// Starts a server on at most four of this process's CPUs (it sizes its loops and handler
// slots by them), as on a small machine.
std::unique_ptr<ServerProcess> StartOnFourCpus(const ServerProcess::Env& env) {
  cpu_set_t mine, four;
  CPU_ZERO(&four);
  if (::sched_getaffinity(0, sizeof mine, &mine) != 0) return ServerProcess::Start(env);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 4; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) {
      CPU_SET(cpu, &four);
      ++taken;
    }
  }
  // The child inherits the affinity of the thread that starts it.
  ::sched_setaffinity(0, sizeof four, &four);
  auto server = ServerProcess::Start(env);
  ::sched_setaffinity(0, sizeof mine, &mine);
  return server;
}

// Clients that pipeline requests for a large answer and never read hold no handler: with
// 500 of them on a server of four CPUs, a health check and an authenticated read answer
// as usual.
TEST(ManyConnections, SlowReadersHoldNoHandler) {
  constexpr int kReaders = 500;
  if (RaiseDescriptorLimit(2048) < rlim_t{kReaders + 300}) GTEST_SKIP() << "descriptor limit";
  auto server = StartOnFourCpus(Api::BaseEnv());
  ASSERT_NE(server, nullptr);
  const int port = server->port();
  auto user = Api::Get().NewUser("slow-readers");
  ASSERT_EQ(Call(port, "POST", "/api/tenants", &user, R"({"name":"Leser","slug":"l"})").status,
            201);

  std::string requests;
  for (int i = 0; i < 10; ++i) requests += "GET /api/openapi.json HTTP/1.1\r\nHost: t\r\n\r\n";
  Crowd crowd;
  ASSERT_TRUE(crowd.Open(port, kReaders, 0, 1024));
  for (auto& p : crowd.peers) {
    ASSERT_EQ(::send(p.fd, requests.data(), requests.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(requests.size()));
  }
  // Time for the server to take up every connection's first request.
  std::this_thread::sleep_for(1s);
  Clock::duration slowest{};
  for (int i = 0; i < 10; ++i) {
    for (const User* u : {static_cast<const User*>(nullptr), static_cast<const User*>(&user)}) {
      auto start = Clock::now();
      EXPECT_EQ(Call(port, "GET", u ? "/api/cases" : "/health", u).status, 200);
      slowest = std::max(slowest, Clock::now() - start);
    }
    std::this_thread::sleep_for(100ms);
  }
  // Generous for a busy machine: held, they would wait for the 60 s write time-out.
  EXPECT_LT(slowest, 3s) << Ms(slowest).count() << " ms";
  std::cerr << "[ slow readers ] " << kReaders << " readers; slowest call beside them "
            << Ms(slowest).count() << " ms, server VmRSS "
            << testsupport::ProcessMemoryKb(server->pid()) << " kB\n";
}

// Bodies that declare 4 MiB, send a byte and stall take nothing from a member's requests:
// those without a token are refused at once, those with one hold what they sent.
TEST(ManyConnections, StalledBodiesLeaveTheBodyBudgetToMembers) {
  constexpr int kStalled = 200;
  ASSERT_GE(RaiseDescriptorLimit(1024), rlim_t{kStalled + 200});
  auto server = ServerProcess::Start(Api::BaseEnv());
  ASSERT_NE(server, nullptr);
  const int port = server->port();
  auto user = Api::Get().NewUser("stalled-bodies");
  ASSERT_EQ(Call(port, "POST", "/api/tenants", &user, R"({"name":"Stau","slug":"s"})").status, 201);
  auto c = Call(port, "POST", "/api/cases", &user, R"({"case_number":"1 O 1/27","title":"T"})");
  ASSERT_EQ(c.status, 201) << c.body;
  const std::string case_id = Text(At(c.Json(), "id"));

  const std::string head =
      "POST /api/notes HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
      "Content-Length: 4194304\r\n";
  const std::string without = head + "\r\n{";
  const std::string with_token = head + "Authorization: Bearer " + user.token + "\r\n\r\n{";
  Crowd crowd;
  ASSERT_TRUE(crowd.Open(port, kStalled + 40));
  for (int i = 0; i < kStalled + 40; ++i) {
    crowd.peers[i].pending = i < kStalled ? std::string_view(without) : with_token;
  }
  crowd.Pump(1s, [] { return true; });
  for (int i = 0; i < kStalled; ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    EXPECT_EQ(crowd.peers[i].status(), 401);
    EXPECT_LT(crowd.peers[i].answered - crowd.peers[i].opened, 1s);
  }
  int created = 0;
  for (int i = 0; i < 10; ++i) {
    auto r = Call(
        port, "POST", "/api/notes", &user,
        R"({"case_id":")" + case_id + R"(","content":"Vermerk )" + std::to_string(i) + R"("})");
    EXPECT_EQ(r.status, 201) << r.body;
    created += r.status == 201;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(created, 10);
  for (int i = kStalled; i < kStalled + 40; ++i) EXPECT_TRUE(crowd.peers[i].open());
}

// Unfinished headers near the per-connection bound from many connections at once: the
// server buffers no more than the shared header budget besides each connection's free
// first 16 KiB, refuses the rest with 431, and answers as before.
TEST(ManyConnections, UnfinishedHeadersStayWithinTheHeaderBudget) {
  constexpr std::size_t kBudget = 4u << 20;  // HTTP_HEADER_BUDGET_BYTES below
  // What one connection may hold outside the budget; the server is built like this test,
  // and under AddressSanitizer each allocation carries red zones and shadow memory.
#ifdef __SANITIZE_ADDRESS__
  constexpr long kConnectionKb = 60;
#else
  constexpr long kConnectionKb = 20;
#endif
  // Both this process and the server (which inherits the limit) hold one descriptor per
  // connection, besides their own.
  rlim_t limit = RaiseDescriptorLimit(4096);
  const int n = static_cast<int>(std::min<rlim_t>(1000, limit > 256 ? limit - 256 : 0));
  if (n < 300) GTEST_SKIP() << "descriptor limit " << limit << " is too low";
  auto env = Api::BaseEnv();
  env["HTTP_HEADER_BUDGET_BYTES"] = std::to_string(kBudget);
  env["ASAN_OPTIONS"] = "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  auto server = ServerProcess::Start(env);
  ASSERT_NE(server, nullptr);
  const int port = server->port();
  const pid_t pid = server->pid();
  ASSERT_EQ(Call(port, "GET", "/health", nullptr).status, 200);

  const std::string unfinished =
      "GET /health HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(kHeaderLimit - 64 * 1024, 'a');
  const long before_kb = testsupport::ProcessMemoryKb(pid);
  // Starts the peak anew, so that VmHWM shows the peak of what follows.
  std::ofstream(std::string("/proc/") + std::to_string(pid) + "/clear_refs") << "5";
  Crowd crowd;
  // Small send buffers keep what waits in the kernel small.
  ASSERT_TRUE(crowd.Open(port, n, 32 * 1024));
  for (auto& p : crowd.peers) p.pending = unfinished;
  // Until each connection has sent its header or has been answered.
  crowd.Pump(8s, [&] {
    for (auto& p : crowd.peers) {
      if (p.open() && p.received.empty() && !p.pending.empty()) return true;
    }
    return false;
  });
  // A moment for the server to read what the last sends left in the kernel.
  std::this_thread::sleep_for(200ms);
  const long peak_kb = testsupport::ProcessMemoryKb(pid, "VmHWM");
  const long held_kb = testsupport::ProcessMemoryKb(pid);

  int refused = 0, held = 0, other = 0;
  for (auto& p : crowd.peers) {
    if (p.status() == 431) {
      ++refused;
    } else if (p.received.empty() && p.open()) {
      ++held;
    } else {
      ++other;
    }
  }
  EXPECT_EQ(Call(port, "GET", "/health", nullptr).status, 200);
  crowd.peers.clear();
  EXPECT_EQ(Call(port, "GET", "/health", nullptr).status, 200);
  EXPECT_TRUE(server->running());

  std::cerr << "[ header memory ] " << n << " connections: " << held << " held, " << refused
            << " refused with 431, " << other << " otherwise; VmRSS " << before_kb
            << " kB before, peak " << peak_kb << " kB, " << held_kb << " kB while held\n";
  EXPECT_GT(refused, 0);
  EXPECT_EQ(other, 0);
  // The budget, each connection's free 16 KiB and its state, and a margin; buffered without
  // the budget, the headers would take about n MiB.
  const long bound_kb = before_kb + long(kBudget / 1024) + n * kConnectionKb + 8 * 1024;
  EXPECT_LT(peak_kb, bound_kb);
}

// An idle server sleeps: its threads wake only for the periodic time-out sweep of each loop
// (four times a second), not for a monitor that looks for busy handlers every 2 ms.
TEST(ManyConnections, AnIdleServerSleeps) {
  auto server = ServerProcess::Start(Api::BaseEnv());
  ASSERT_NE(server, nullptr);
  ASSERT_EQ(Call(server->port(), "GET", "/health", nullptr).status, 200);
  std::this_thread::sleep_for(300ms);
  auto wakeups = [pid = server->pid()] {
    long total = 0;
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& t : std::filesystem::directory_iterator(task)) {
      std::ifstream status(t.path() / "status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.starts_with("voluntary_ctxt_switches:")) total += std::atol(line.c_str() + 24);
      }
    }
    return total;
  };
  long before = wakeups();
  std::this_thread::sleep_for(1s);
  long woke = wakeups() - before;
  // 16 loops (HTTP_THREADS of the test servers) sweep 4 times a second: 64.
  EXPECT_LT(woke, 250) << "wake-ups in one idle second";
  std::cerr << "[ idle ] " << woke << " wake-ups in one second\n";
}

}  // namespace
