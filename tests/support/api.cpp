#include "support/api.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "auth/jwt_sign.hpp"
#include "core/text.hpp"
#include "support/api_description.hpp"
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

core::json::Node Response::Json() const& {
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

std::string StorageDir() {
  // One folder of document files per test binary, made on first use and removed when the binary
  // exits: the download tests write files of half a gigabyte, and runs add up on a test machine.
  // The string is never destroyed, so that the exit handler may still read it.
  static const std::string* dir = [] {
    std::string templ = (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : "/tmp") +
                        "/tarvo-storage.XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    auto* made = new std::string(std::move(templ));
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(StorageDir(), ignored);
    });
    return made;
  }();
  return *dir;
}

ServerProcess::Env Api::BaseEnv() {
  return {{"DATABASE_URL", TestDatabaseURL()},
          {"STORAGE_DIR", StorageDir()},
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
  // A job round run through the test door answers when the round is over, which on a
  // loaded machine (1,500 mails, every tenant's reminders) takes longer than a request.
  const auto timeout = target.starts_with("/test-control/jobs/") ? std::chrono::seconds(120)
                                                                 : std::chrono::seconds(10);
  auto r = test::Fetch(static_cast<std::uint16_t>(port), method, target, list, body, timeout);
  if (!r) {
    std::fprintf(stderr, "%.*s %.*s: %s\n", int(method.size()), method.data(), int(target.size()),
                 target.data(), r.error().c_str());
    return Response{};
  }
  Response answer{r->status, std::move(r->headers), std::move(r->body)};
  if (method != "HEAD") {
    if (auto wrong = CheckAnswer(method, target, answer.status, answer.Header("Content-Type"),
                                 answer.body)) {
      ADD_FAILURE() << "answer not as the API description says: " << *wrong;
    }
    std::string_view request_type;
    for (const auto& [name, value] : headers) {
      if (core::EqualFoldASCII(name, "Content-Type")) request_type = value;
    }
    if (auto wrong = CheckRequest(method, target, request_type, body, answer.status)) {
      ADD_FAILURE() << "request not as the API description says: " << *wrong;
    }
  }
  return answer;
}

Firm NewFirm(std::string_view name) {
  auto& api = Api::Get();
  auto owner = api.NewUser(name);
  return {owner, api.NewTenant(owner, name)};
}

bool Join(const User& u, const core::Uuid& tenant, std::string_view role) {
  auto done = Api::Get().db().Query(
      "INSERT INTO user_tenants (user_id, tenant_id, role) VALUES ($1, $2, $3)", u.id, tenant,
      role);
  EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().message());
  return done.has_value();
}

core::Uuid InsertCase(const core::Uuid& tenant, std::string_view number, std::string_view title,
                      std::string_view status, std::optional<std::string> type) {
  auto id = core::Uuid::NewV4();
  auto done = Api::Get().db().Query(
      "INSERT INTO cases (id, tenant_id, case_number, title, case_type, status, metadata, "
      "created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, '{}', now(), now())",
      id, tenant, number, title, type, status);
  EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().message());
  return id;
}

std::string Scalar(std::string_view sql, const db::Params& params) {
  auto rows = Api::Get().db().Exec(sql, params);
  if (!rows) {
    ADD_FAILURE() << sql << ": " << rows.error().message();
    return "error: " + rows.error().message();
  }
  if (rows->size() == 0 || rows->columns() == 0 || rows->IsNull(0, 0)) return {};
  return std::string(rows->Text(0, 0));
}

namespace {

constexpr std::string_view kAuditColumns =
    "SELECT action, entity_id::text, old_values::text, new_values::text, ip_address, user_agent, "
    "user_id::text FROM audit_log WHERE tenant_id = $1 AND entity_type = $2 ";

std::vector<AuditRow> AuditRows(std::string_view order, const core::Uuid& tenant,
                                std::string_view entity_type) {
  auto rows =
      Api::Get().db().Query(std::string(kAuditColumns) + std::string(order), tenant, entity_type);
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message());
  std::vector<AuditRow> out;
  for (int i = 0; rows && i < rows->size(); ++i) {
    auto t = [&](int c) { return std::string(rows->Text(i, c)); };
    out.push_back({t(0), t(1), t(2), t(3), t(4), t(5), t(6)});
  }
  return out;
}

}  // namespace

std::optional<AuditRow> LastAudit(const core::Uuid& tenant, std::string_view entity_type) {
  auto rows = AuditRows("ORDER BY id DESC LIMIT 1", tenant, entity_type);
  if (rows.empty()) return std::nullopt;
  return rows.front();
}

std::vector<AuditRow> Audits(const core::Uuid& tenant, std::string_view entity_type) {
  return AuditRows("ORDER BY id", tenant, entity_type);
}

int CountAudit(const core::Uuid& tenant, std::string_view entity_type) {
  auto n =
      entity_type.empty()
          ? Scalar("SELECT count(*) FROM audit_log WHERE tenant_id = $1", db::MakeParams(tenant))
          : Scalar("SELECT count(*) FROM audit_log WHERE tenant_id = $1 AND entity_type = $2",
                   db::MakeParams(tenant, entity_type));
  return n.empty() || !std::isdigit(static_cast<unsigned char>(n[0])) ? -1 : std::stoi(n);
}

std::vector<std::string> Keys(const core::json::Node& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.members) keys.push_back(k);
  return keys;
}

core::Uuid IdOf(const Response& r) {
  auto id = core::ParseUUID(Text(At(r.Json(), "id")));
  EXPECT_TRUE(id.has_value()) << r.status << " " << r.body;
  return id.value_or(core::Uuid());
}

std::string ErrorBody(std::string_view message) {
  return "{\"error\":\"" + std::string(message) + "\"}\n";
}

std::string Repeat(std::string_view text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool SameJson(std::string_view stored, const Response& r) {
  std::string body = r.body.substr(0, r.body.find_last_not_of('\n') + 1);
  return Scalar("SELECT $1::jsonb = $2::jsonb", db::MakeParams(stored, body)) == "t";
}

std::string Snapshot(const core::Uuid& tenant) {
  return Scalar(
      "SELECT concat_ws(' | ', "
      "(SELECT json_agg(c ORDER BY c.id)::text FROM cases c WHERE c.tenant_id = $1), "
      "(SELECT json_agg(p ORDER BY p.id)::text FROM parties p WHERE p.tenant_id = $1), "
      "(SELECT json_agg(e ORDER BY e.id)::text FROM case_events e WHERE e.tenant_id = $1), "
      "(SELECT json_agg(a ORDER BY a.id)::text FROM audit_log a WHERE a.tenant_id = $1))",
      db::MakeParams(tenant));
}

}  // namespace testsupport
