#include "support/api.hpp"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "auth/jwt_sign.hpp"
#include "support/http_client.hpp"
#include "support/test_db.hpp"

namespace testsupport {
namespace {

std::string Env(const char* key, const char* fallback = "") {
  const char* v = std::getenv(key);
  return v && *v ? v : fallback;
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (core::json::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

core::json::Node Response::Json() const {
  auto node = core::json::Parse(body);
  return node ? std::move(*node) : core::json::Node{};
}

const core::json::Node& At(const core::json::Node& obj, std::string_view key) {
  static const core::json::Node kNull;
  for (const auto& [k, v] : obj.members) {
    if (k == key) return v;
  }
  return kNull;
}

std::string Text(const core::json::Node& n) {
  return n.kind == core::json::Node::Kind::kString ? n.text : std::string(n.raw);
}

std::pair<std::string, int> TestDatabaseHostPort() {
  return {Env("PGHOST", "localhost"), std::atoi(Env("PGPORT", "5432").c_str())};
}

std::string TestDatabaseURLVia(int port) {
  return WithConnParam(WithConnParam(TestDatabaseURL(), "host", "127.0.0.1"), "port",
                       std::to_string(port));
}

std::string TokenFor(const core::Uuid& user) {
  auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                 (std::chrono::system_clock::now() + std::chrono::hours(1)).time_since_epoch())
                 .count();
  std::string claims = "{\"sub\":\"" + user.ToString() + "\",\"exp\":" + std::to_string(exp) + "}";
  return auth::SignJWT("HS256", R"({"alg":"HS256","typ":"JWT"})", claims, kTestSecret);
}

ServerProcess::Env Api::BaseEnv() {
  return {{"DATABASE_URL", TestDatabaseURL()},
          {"SUPABASE_JWT_SECRET", std::string(kTestSecret)},
          {"FRONTEND_ORIGIN", std::string(kTestOrigin)},
          {"SETTINGS_ENCRYPTION_KEY", std::string(kTestSettingsKey)},
          {"HTTP_THREADS", "16"}};
}

Api& Api::Get() {
  static Api* api = new Api();  // lives until the test binary exits
  return *api;
}

Api::Api() {
  auto pool = db::Pool::Connect(TestDatabaseURL());
  if (!pool) {
    std::fprintf(stderr, "test database: %s\n", pool.error().message().c_str());
    std::abort();
  }
  pool_ = *pool;
  server_ = ServerProcess::Start(BaseEnv());
  if (!server_) {
    std::fprintf(stderr, "the server did not start\n");
    std::abort();
  }
}

User Api::NewUser(std::string_view name) {
  User u;
  u.id = core::Uuid::NewV4();
  u.email = std::string(name) + "-" + u.id.ToString().substr(0, 8) + "@test.example";
  auto done = pool_->Query("INSERT INTO auth.users (id, email) VALUES ($1, $2)", u.id, u.email);
  if (!done) std::fprintf(stderr, "creating user: %s\n", done.error().message().c_str());
  u.token = TokenFor(u.id);
  return u;
}

core::Uuid Api::NewTenant(const User& owner, std::string_view name) {
  std::string body = "{\"name\":\"" + std::string(name) + "\",\"slug\":\"t\"}";
  auto r = Call("POST", "/api/tenants", &owner, body);
  auto id = core::ParseUUID(Text(At(r.Json(), "id")));
  if (!id) std::fprintf(stderr, "creating tenant: %d %s\n", r.status, r.body.c_str());
  return id ? *id : core::Uuid();
}

Response Api::Call(std::string_view method, std::string_view target, const User* user,
                   std::string_view body, std::map<std::string, std::string> headers) {
  if (user) headers.emplace("Authorization", "Bearer " + user->token);
  return CallPort(port(), method, target, std::move(headers), body);
}

Response Api::CallPort(int port, std::string_view method, std::string_view target,
                       std::map<std::string, std::string> headers, std::string_view body) {
  test::HeaderList list(headers.begin(), headers.end());
  auto r = test::Fetch(static_cast<std::uint16_t>(port), method, target, list, body);
  if (!r) {
    std::fprintf(stderr, "%.*s %.*s: %s\n", int(method.size()), method.data(), int(target.size()),
                 target.data(), r.error().c_str());
    return Response{};
  }
  return Response{r->status, std::move(r->headers), std::move(r->body)};
}

}  // namespace testsupport
