// The server under hostile or unlucky conditions: requests just over each bound, repeated
// oversized requests, redirects built from crafted paths, and the database going away while
// requests run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/api.hpp"
#include "support/tcp_proxy.hpp"

namespace {

using Clock = std::chrono::steady_clock;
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

// The pid of this process's child that serves on port (the server's environment names it).
std::optional<pid_t> ServerPid(int port) {
  std::string want = "PORT=" + std::to_string(port);
  for (int pid = 1; pid < (1 << 22); ++pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) continue;
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid != ::getpid()) continue;
    std::ifstream env("/proc/" + std::to_string(pid) + "/environ");
    std::string var;
    while (std::getline(env, var, '\0')) {
      if (var == want) return pid;
    }
  }
  return std::nullopt;
}

// Resident memory of a process in kB (VmRSS), 0 when unreadable.
long RssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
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
    std::string limit;
    std::size_t rows;
  };
  // Values that do not fit an int count as missing.
  const Case cases[] = {{"100", 100}, {"101", 100}, {"1000", 100}, {"2147483648", 20}, {"-1", 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE("limit=" + c.limit);
    auto r = Call(port(), "GET", "/api/cases?limit=" + c.limit, &owner_);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    auto json = r.Json();
    EXPECT_EQ(At(json, "cases").items.size(), c.rows);
    EXPECT_EQ(Text(At(json, "total")), "101");
  }
}

TEST_F(Limits, RepeatedOversizedBodiesDoNotGrowTheServer) {
  auto pid = ServerPid(port());
  ASSERT_TRUE(pid.has_value());
  std::string body = PaddedTo(R"({"case_number":"M-1","title":"Speicher"})", 64 * 1024);
  long after_warmup = 0;
  int refused = 0;
  for (int i = 1; i <= 200; ++i) {
    auto r = Call(port(), "POST", "/api/cases", &owner_, body);
    if (r.status == 400) ++refused;
    if (i == 20) after_warmup = RssKb(*pid);
  }
  long after = RssKb(*pid);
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

}  // namespace
