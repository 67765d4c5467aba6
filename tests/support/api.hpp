#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/uuid.hpp"
#include "db/db.hpp"
#include "support/server_process.hpp"
#include "support/test_db.hpp"

namespace testsupport {

inline constexpr std::string_view kTestSecret = "api-test-secret-that-is-long-enough-1234";
inline constexpr std::string_view kTestOrigin = "https://app.test.example";
inline constexpr std::string_view kTestSettingsKey =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string Header(std::string_view name) const;
  // The body parsed; views into body, so keep the response alive (a temporary's is refused).
  core::json::Node Json() const&;
  core::json::Node Json() const&& = delete;
};

struct User {
  core::Uuid id;
  std::string email;
  std::string token;
};

// One real server over the test database, shared by the tests of one binary.
class Api {
 public:
  static Api& Get();

  int port() const { return server_->port(); }
  db::Pool& db() { return *pool_; }
  ServerProcess& server() { return *server_; }

  // A registered user (row in auth.users) with a valid token.
  User NewUser(std::string_view name = "user");
  // A tenant created through the API; the user becomes its owner.
  core::Uuid NewTenant(const User& owner, std::string_view name = "Kanzlei");

  Response Call(std::string_view method, std::string_view target, const User* user = nullptr,
                std::string_view body = {}, std::map<std::string, std::string> headers = {});
  // The same against any port (other server processes of a test).
  static Response CallPort(int port, std::string_view method, std::string_view target,
                           std::map<std::string, std::string> headers, std::string_view body);

  // Environment of a server process over the test database.
  static ServerProcess::Env BaseEnv();

 private:
  Api();
  std::shared_ptr<db::Pool> pool_;
  std::unique_ptr<ServerProcess> server_;
};

// The member key of an object node (a null node when absent); Text gives its text or raw JSON.
const core::json::Node& At(const core::json::Node& obj, std::string_view key);
std::string Text(const core::json::Node& n);

// Where the test database listens (PGHOST, PGPORT), and its URL through another local port.
std::pair<std::string, int> TestDatabaseHostPort();
std::string TestDatabaseURLVia(int port);

// The folder of document files of the servers of this test binary (STORAGE_DIR).
std::string StorageDir();

// A token for the user signed with the test secret, valid for an hour.
std::string TokenFor(const core::Uuid& user);

// A tenant and the user who owns it.
struct Firm {
  User owner;
  core::Uuid tenant;
};
// A new user and a tenant they own, both named after name.
Firm NewFirm(std::string_view name);

// Makes the user a member of the tenant with the role; false (and a test failure) when refused.
bool Join(const User& u, const core::Uuid& tenant, std::string_view role);

// A case row inserted directly, without the API and its history; its id.
core::Uuid InsertCase(const core::Uuid& tenant, std::string_view number = "AZ 1/25",
                      std::string_view title = "Case", std::string_view status = "active",
                      std::optional<std::string> type = std::nullopt);

// The first value of a statement's answer ("" for no row or NULL); a failing statement fails the
// test and answers "error: " and its message.
std::string Scalar(std::string_view sql, const db::Params& params = {});

// One audit_log row, every column as text ("" for NULL).
struct AuditRow {
  std::string action, entity_id, old_values, new_values, ip_address, user_agent, user_id;
  friend bool operator==(const AuditRow&, const AuditRow&) = default;
};
// The newest audit row of a tenant for an entity type.
std::optional<AuditRow> LastAudit(const core::Uuid& tenant, std::string_view entity_type);
// The audit rows of a tenant for an entity type, oldest first.
std::vector<AuditRow> Audits(const core::Uuid& tenant, std::string_view entity_type);
// How many audit rows a tenant has for an entity type, or for every type when it is empty.
int CountAudit(const core::Uuid& tenant, std::string_view entity_type = {});

// The member names of an object node, in order.
std::vector<std::string> Keys(const core::json::Node& obj);
// The "id" member of a response body; a test failure when it is not a UUID.
core::Uuid IdOf(const Response& r);
// The body of an error answer with this message.
std::string ErrorBody(std::string_view message);
// The text written n times.
std::string Repeat(std::string_view text, int n);
// Percent-encodes every byte that is not an ASCII letter or digit, for query values.
std::string PercentEncode(std::string_view text);
// Whether stored JSON text and a response body hold the same document.
bool SameJson(std::string_view stored, const Response& r);
// Every row a tenant owns in cases, parties, case_events and audit_log, as one text.
std::string Snapshot(const core::Uuid& tenant);

}  // namespace testsupport
