// Start-up, health and the request chain of the real server process.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/api.hpp"
#include "support/tcp_proxy.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Api;
using testsupport::Join;
using testsupport::ServerProcess;

// The JSON log line whose "msg" equals msg, parsed; nullopt when there is none.
std::optional<std::string> LogLine(const ServerProcess& p, std::string_view msg) {
  for (const auto& line : p.Lines()) {
    auto node = core::json::Parse(line);
    if (!node || node->kind != core::json::Node::Kind::kObject) continue;
    for (const auto& [k, v] : node->members) {
      if (k == "msg" && v.text == msg) return line;
    }
  }
  return std::nullopt;
}

std::string Member(std::string_view line, std::string_view key) {
  auto node = core::json::Parse(line);
  for (const auto& [k, v] : node->members) {
    if (k == key) return v.kind == core::json::Node::Kind::kString ? v.text : std::string(v.raw);
  }
  return {};
}

TEST(Startup, FailuresLogAndExitWithoutOpeningThePort) {
  std::string db = testsupport::TestDatabaseURL();
  std::string dead =
      "postgresql://postgres@127.0.0.1:" + std::to_string(ServerProcess::FreePort()) + "/nothing";
  std::string secret(testsupport::kTestSecret);
  struct Case {
    std::string name;
    ServerProcess::Env env;
    std::string msg;
    std::string error_prefix;
  } cases[] = {
      {"nothing set", {}, "failed to load config", "DATABASE_URL is required"},
      {"empty database url",
       {{"DATABASE_URL", ""}, {"SUPABASE_JWT_SECRET", secret}},
       "failed to load config",
       "DATABASE_URL is required"},
      {"no secret",
       {{"DATABASE_URL", db}},
       "failed to load config",
       "SUPABASE_JWT_SECRET is required"},
      {"bad own setting",
       {{"DATABASE_URL", db}, {"SUPABASE_JWT_SECRET", secret}, {"HTTP_THREADS", "many"}},
       "failed to load config",
       "HTTP_THREADS must be a positive whole number"},
      {"bad connect timeout",
       {{"DATABASE_URL", db}, {"SUPABASE_JWT_SECRET", secret}, {"DB_CONNECT_TIMEOUT_SECONDS", "0"}},
       "failed to load config",
       "DB_CONNECT_TIMEOUT_SECONDS must be a positive whole number"},
      {"bad trusted proxies",
       {{"DATABASE_URL", db},
        {"SUPABASE_JWT_SECRET", secret},
        {"TRUSTED_PROXIES", "not-an-address"}},
       "failed to load config",
       "invalid trusted proxy address: not-an-address"},
      {"database unreachable",
       {{"DATABASE_URL", dead},
        {"SUPABASE_JWT_SECRET", secret},
        {"DB_CONNECT_TIMEOUT_SECONDS", "1"}},
       "failed to connect to database",
       "connecting to database: "},
  };
  for (auto& c : cases) {
    auto p = ServerProcess::Start(c.env, /*wait_ready=*/false);
    ASSERT_TRUE(p) << c.name;
    auto status = p->Wait(15s);
    ASSERT_TRUE(status.has_value()) << c.name << ": still running";
    EXPECT_EQ(*status, 1) << c.name;
    auto line = LogLine(*p, c.msg);
    ASSERT_TRUE(line.has_value()) << c.name;
    EXPECT_EQ(Member(*line, "level"), "ERROR") << c.name;
    EXPECT_TRUE(Member(*line, "error").starts_with(c.error_prefix))
        << c.name << ": " << Member(*line, "error");
    EXPECT_FALSE(LogLine(*p, "starting Ordavel API server").has_value()) << c.name;
  }
}

// A database that comes up after the server is waited for, within DB_CONNECT_TIMEOUT_SECONDS.
TEST(Startup, WaitsForADatabaseThatComesUpLater) {
  auto db = testsupport::TestDatabaseHostPort();
  testsupport::TcpProxy proxy(db.first, db.second);
  auto env = Api::BaseEnv();
  env["DATABASE_URL"] = testsupport::TestDatabaseURLVia(proxy.port());
  env["DB_CONNECT_TIMEOUT_SECONDS"] = "30";
  auto p = ServerProcess::Start(env, /*wait_ready=*/false);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForLine("database not reachable yet: retrying", 15s));
  EXPECT_FALSE(LogLine(*p, "starting Ordavel API server").has_value());
  proxy.Start();
  ASSERT_TRUE(p->WaitForLine("starting Ordavel API server", 15s));
  auto line = LogLine(*p, "database not reachable yet: retrying");
  ASSERT_TRUE(line);
  EXPECT_EQ(Member(*line, "level"), "WARN");
  EXPECT_EQ(Member(*line, "for_seconds"), "30");
  int status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    if (i > 0) std::this_thread::sleep_for(50ms);
    status = Api::CallPort(p->port(), "GET", "/health/ready", {}, {}).status;
  }
  EXPECT_EQ(status, 200);
}

// The one-shot schema load: instances started together load the schema once, a second run
// only loads the seed again (which changes nothing), and a folder without a schema fails.
TEST(Startup, LoadSchemaPreparesAnEmptyDatabaseOnce) {
  const std::string name = "schema_load_" + core::Uuid::NewV4().ToString().substr(0, 8);
  ASSERT_TRUE(Api::Get().db().Exec("CREATE DATABASE " + name).has_value());
  std::string url = testsupport::TestDatabaseURL();
  url = url.substr(0, url.rfind('/') + 1) + name;
  const ServerProcess::Env env{{"DATABASE_URL", url}};
  const std::vector<std::string> load = {"--load-schema", std::string(TARVO_SOURCE_DIR) + "/db"};
  auto run = [&](const std::vector<std::string>& args) {
    auto p = ServerProcess::Start(env, /*wait_ready=*/false, args);
    EXPECT_TRUE(p);
    return p;
  };
  auto count = [&](std::string_view sql) {
    auto pool = db::Pool::Connect(url);
    if (!pool) return std::string("error: ") + pool.error().message();
    auto rows = (*pool)->Exec(sql);
    return rows ? std::string(rows->Text(0, 0)) : "error: " + rows.error().message();
  };

  auto first = run(load);
  auto second = run(load);
  int loaded = 0;
  for (auto* p : {first.get(), second.get()}) {
    auto status = p->Wait(60s);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(*status, 0);
    if (LogLine(*p, "schema loaded")) ++loaded;
    for (const auto& line : p->Lines()) {
      EXPECT_EQ(line.find("\"level\":\"WARN\""), std::string::npos) << line;
      EXPECT_EQ(line.find("\"level\":\"ERROR\""), std::string::npos) << line;
    }
    EXPECT_TRUE(LogLine(*p, "seed loaded"));
  }
  EXPECT_EQ(loaded, 1) << "the schema was loaded by exactly one";
  const std::string types = count("SELECT count(*) FROM tarvo.proceeding_types");
  const std::string templates = count("SELECT count(*) FROM tarvo.document_templates");
  EXPECT_NE(types, "0");
  EXPECT_FALSE(types.starts_with("error")) << types;

  auto again = run(load);
  ASSERT_EQ(again->Wait(60s), std::optional<int>(0));
  EXPECT_TRUE(LogLine(*again, "schema present: not loaded again"));
  EXPECT_EQ(count("SELECT count(*) FROM tarvo.proceeding_types"), types);
  EXPECT_EQ(count("SELECT count(*) FROM tarvo.document_templates"), templates);

  auto missing = run({"--load-schema", std::string(TARVO_SOURCE_DIR) + "/no-such-folder"});
  ASSERT_EQ(missing->Wait(30s), std::optional<int>(1));
  auto failed = LogLine(*missing, "schema load failed");
  ASSERT_TRUE(failed);
  EXPECT_TRUE(Member(*failed, "error").starts_with("no schema.sql in")) << *failed;
  auto unknown = run({"--serve-everything"});
  EXPECT_EQ(unknown->Wait(30s), std::optional<int>(2));

  EXPECT_TRUE(Api::Get().db().Exec("DROP DATABASE " + name + " WITH (FORCE)").has_value());
}

TEST(Startup, PortInUseIsAServerFailure) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  int zero = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto env = Api::BaseEnv();
  env["PORT"] = std::to_string(ntohs(addr.sin6_port));
  auto p = ServerProcess::Start(env, false);
  auto status = p->Wait(15s);
  ::close(fd);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  auto line = LogLine(*p, "server failed");
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(Member(*line, "error").find("address already in use"), std::string::npos) << *line;
  EXPECT_TRUE(LogLine(*p, "starting Ordavel API server").has_value());
}

TEST(Health, FollowsTheDatabaseAndIsNotLogged) {
  auto db = testsupport::TestDatabaseHostPort();
  testsupport::TcpProxy proxy(db.first, db.second);
  proxy.Start();
  auto env = Api::BaseEnv();
  env["DATABASE_URL"] = testsupport::TestDatabaseURLVia(proxy.port());
  auto p = ServerProcess::Start(env);
  ASSERT_TRUE(p);

  auto up = Api::CallPort(p->port(), "GET", "/health", {}, {});
  EXPECT_EQ(up.status, 200);
  if (up.status != 200) {
    for (const auto& line : p->Lines()) ADD_FAILURE() << line;
  }
  EXPECT_EQ(up.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(up.Header("Content-Type"), "application/json");
  for (const char* path : {"/health/live", "/health/ready"}) {
    auto r = Api::CallPort(p->port(), "GET", path, {}, {});
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n") << path;
  }
  // The probe an image's HEALTHCHECK runs: the server binary asking its own port.
  auto probe = [&] {
    auto check = ServerProcess::Start({{"PORT", std::to_string(p->port())}},
                                      /*wait_ready=*/false, {"--health-check"});
    return check ? check->Wait(15s) : std::nullopt;
  };
  EXPECT_EQ(probe(), std::optional<int>(0));

  proxy.Stop();
  auto down = Api::CallPort(p->port(), "GET", "/health", {}, {});
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, "{\"status\":\"error\"}\n");
  EXPECT_NE(down.Header("Content-Type"), "application/json");
  // The process still answers; it is not ready for requests.
  auto live = Api::CallPort(p->port(), "GET", "/health/live", {}, {});
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, "{\"status\":\"ok\"}\n");
  auto ready = Api::CallPort(p->port(), "GET", "/health/ready", {}, {});
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "{\"status\":\"error\"}\n");
  EXPECT_EQ(ready.Header("Content-Type"), "application/json");
  EXPECT_EQ(probe(), std::optional<int>(1));

  proxy.Start();
  int status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    status = Api::CallPort(p->port(), "GET", "/health", {}, {}).status;
    if (status != 200) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 200) << "the pool did not recover";
  EXPECT_TRUE(p->running());
  for (const auto& line : p->Lines()) EXPECT_EQ(line.find("/health"), std::string::npos) << line;
}

// The routes that read the membership with their own statements answer a database that is
// gone as a failure of the server, never as a refusal of the request or with its text.
TEST(Health, RoutesReadingTheMembershipThemselvesAnswerALostDatabaseAsAServerFailure) {
  auto& api = Api::Get();
  auto user = api.NewUser("lost-db");
  auto tenant = api.NewTenant(user, "Lost");
  auto db = testsupport::TestDatabaseHostPort();
  testsupport::TcpProxy proxy(db.first, db.second);
  proxy.Start();
  auto env = Api::BaseEnv();
  env["DATABASE_URL"] = testsupport::TestDatabaseURLVia(proxy.port());
  env["DB_ACQUIRE_TIMEOUT_SECONDS"] = "2";
  auto p = ServerProcess::Start(env);
  ASSERT_TRUE(p);
  const std::map<std::string, std::string> headers{{"Authorization", "Bearer " + user.token},
                                                   {"X-Tenant-ID", tenant.ToString()}};
  const std::pair<std::string, std::string> kRoutes[] = {
      {"/api/cases", ""},
      {"/api/deadlines/determine",
       R"({"proceeding_type":"upc_infringement","trigger_event_date":"2025-03-10"})"},
  };
  for (const auto& [path, body] : kRoutes) {
    auto up = Api::CallPort(p->port(), body.empty() ? "GET" : "POST", path, headers, body);
    EXPECT_EQ(up.status, 200) << path << " " << up.body;
  }
  proxy.Stop();
  for (const auto& [path, body] : kRoutes) {
    auto down = Api::CallPort(p->port(), body.empty() ? "GET" : "POST", path, headers, body);
    EXPECT_GE(down.status, 500) << path << " " << down.body;
    EXPECT_EQ(down.body.find("timeline"), std::string::npos) << path << " " << down.body;
  }
}

TEST(Chain, PreflightCorsAndSecurityHeaders) {
  auto& api = Api::Get();
  std::string origin(testsupport::kTestOrigin);
  auto pre = api.Call("OPTIONS", "/api/cases", nullptr, {}, {{"Origin", origin + "/"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.Header("Access-Control-Allow-Origin"), origin);
  EXPECT_EQ(pre.Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(pre.body, "");

  auto foreign = api.Call("GET", "/health", nullptr, {}, {{"Origin", "https://other.example"}});
  EXPECT_EQ(foreign.status, 200);
  EXPECT_EQ(foreign.Header("Access-Control-Allow-Origin"), "");
  EXPECT_EQ(foreign.Header("X-Frame-Options"), "DENY");

  auto unauth = api.Call("GET", "/api/no-such-route", nullptr, {}, {{"Origin", origin}});
  EXPECT_EQ(unauth.status, 401);
  EXPECT_EQ(unauth.body, "{\"error\":\"missing authorization token\"}\n");
  EXPECT_EQ(unauth.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(unauth.Header("Access-Control-Allow-Origin"), origin);
  EXPECT_EQ(unauth.Header("Strict-Transport-Security"), "max-age=31536000; includeSubDomains");
}

TEST(Chain, RoutingThroughAuthenticationAndTenantResolution) {
  auto& api = Api::Get();
  auto loner = api.NewUser("loner");
  auto member = api.NewUser("member");
  api.NewTenant(member, "Routing GmbH");
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    const testsupport::User* user;
    int status;
    std::string body;  // empty: not checked
    std::string header, value;
  } cases[] = {
      {"api without slash", "GET", "/api", nullptr, 301, "", "Location", "/api/"},
      {"unclean path", "GET", "/api/./me", &member, 301, "", "Location", "/api/me"},
      {"unknown path needs a token", "GET", "/api/nothing", nullptr, 401,
       "{\"error\":\"missing authorization token\"}\n", "", ""},
      {"unknown path needs a tenant", "GET", "/api/nothing", &loner, 400,
       "{\"error\":\"no tenant found for user\"}\n", "", ""},
      {"unknown path", "GET", "/api/nothing", &member, 404, "404 page not found\n", "", ""},
      {"tenant list falls through on DELETE", "DELETE", "/api/tenants", &member, 404,
       "404 page not found\n", "", ""},
      {"wrong method", "PUT", "/api/me", &member, 405, "Method Not Allowed\n", "Allow",
       "GET, HEAD"},
      {"auto-assign is a tenant id for GET", "GET", "/api/tenants/auto-assign", &member, 400,
       "{\"error\":\"invalid tenant ID\"}\n", "", ""},
      {"head", "HEAD", "/api/me", &member, 200, "", "Content-Type", "application/json"},
  };
  for (const auto& c : cases) {
    auto r = api.Call(c.method, c.target, c.user);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
    if (!c.header.empty()) {
      EXPECT_EQ(r.Header(c.header), c.value) << c.name;
    }
    if (c.method == "HEAD") {
      EXPECT_EQ(r.body, "") << c.name;
    }
  }
}

TEST(Chain, RequestLogLineCarriesTheGateStatus) {
  auto& api = Api::Get();
  auto owner = api.NewUser("owner");
  auto tenant = api.NewTenant(owner, "Log & Partner");
  auto assoc = api.NewUser("assoc");
  ASSERT_TRUE(Join(assoc, tenant, "associate"));
  auto r = api.Call("GET", "/api/audit-log?marker=log-line-test", &assoc);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"error":"insufficient permissions"})");
  ASSERT_TRUE(api.server().WaitForLine("\"path\":\"/api/audit-log\"", 5s));
  bool found = false;
  for (const auto& line : api.server().Lines()) {
    if (line.find("\"msg\":\"request\"") == std::string::npos ||
        line.find("/api/audit-log") == std::string::npos) {
      continue;
    }
    found = true;
    EXPECT_EQ(Member(line, "level"), "INFO");
    EXPECT_EQ(Member(line, "method"), "GET");
    EXPECT_EQ(Member(line, "path"), "/api/audit-log");
    EXPECT_EQ(Member(line, "status"), "403");
    EXPECT_FALSE(Member(line, "duration_ms").empty());
    EXPECT_EQ(line.find("marker"), std::string::npos) << "the query is not logged";
  }
  EXPECT_TRUE(found);
}

// The id a client sends is answered and logged when it is a sane token, otherwise replaced by
// one of the server's; the request's line names the tenant and user the gates found.
TEST(Chain, RequestIdsTieTheAnswerToItsLogLine) {
  auto& api = Api::Get();
  auto owner = api.NewUser("traced");
  auto tenant = api.NewTenant(owner, "Traced & Partner");
  const std::string tag = core::Uuid::NewV4().ToString().substr(0, 8);
  struct Case {
    std::string name;
    std::optional<std::string> sent;
    bool kept;
    const testsupport::User* user;
  } const cases[] = {
      {"client's id", "trace-" + tag, true, &owner},
      {"64 characters", tag + std::string(56, 'x'), true, &owner},
      {"65 characters", tag + std::string(57, 'x'), false, &owner},
      {"not a token", "trace " + tag, false, &owner},
      {"none", std::nullopt, false, &owner},
      {"signed out", "anon-" + tag, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> headers;
    if (c.sent) headers["X-Request-ID"] = *c.sent;
    auto r = api.Call("GET", "/api/cases?trace=" + tag, c.user, {}, headers);
    EXPECT_EQ(r.status, c.user ? 200 : 401) << r.body;
    const std::string id = r.Header("X-Request-ID");
    if (c.kept) {
      EXPECT_EQ(id, *c.sent);
    } else {
      EXPECT_TRUE(core::ParseUUID(id).has_value()) << id;
    }
    ASSERT_TRUE(api.server().WaitForLine("\"request_id\":\"" + id + "\"", 5s));
    std::optional<std::string> line;
    for (const auto& l : api.server().Lines()) {
      if (l.find(id) == std::string::npos) continue;
      if (Member(l, "request_id") == id && Member(l, "msg") == "request") line = l;
    }
    ASSERT_TRUE(line) << id;
    EXPECT_EQ(Member(*line, "path"), "/api/cases");
    EXPECT_EQ(Member(*line, "user_id"), c.user ? c.user->id.ToString() : "null");
    EXPECT_EQ(Member(*line, "tenant_id"), c.user ? tenant.ToString() : "null");
  }
}

TEST(Chain, EveryPooledConnectionFindsTheSchema) {
  auto& api = Api::Get();
  auto user = api.NewUser("busy");
  api.NewTenant(user, "Busy LLP");
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 30; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (api.Call("GET", "/api/me", &user).status == 200) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 300);
  auto backends = api.db().Query(
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
      "pg_backend_pid()");
  ASSERT_TRUE(backends.has_value());
  EXPECT_GT(std::stoi(std::string(backends->Text(0, 0))), 2) << "the load used one connection";
}

}  // namespace
