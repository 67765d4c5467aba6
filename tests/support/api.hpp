#pragma once

#include <map>
#include <memory>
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
  // The body parsed; views into body, so keep the response alive.
  core::json::Node Json() const;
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

// A token for the user signed with the test secret, valid for an hour.
std::string TokenFor(const core::Uuid& user);

}  // namespace testsupport
