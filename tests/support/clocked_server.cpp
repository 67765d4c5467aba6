#include "support/clocked_server.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace testsupport {

ClockedServer& ClockedServer::Get() {
  static ClockedServer* server = new ClockedServer();  // lives until the test binary exits
  return *server;
}

ClockedServer::ClockedServer() {
  auto env = Api::BaseEnv();
  env["TEST_CONTROL"] = "1";
  env["TZ"] = "Europe/Berlin";
  server_ = ServerProcess::Start(env);
  if (!server_) {
    std::fprintf(stderr, "the clocked server did not start\n");
    std::abort();
  }
}

void ClockedServer::SetNow(std::string_view rfc3339) {
  auto r = Api::CallPort(server_->port(), "PUT", "/test-control/clock", {},
                         "{\"now\":\"" + std::string(rfc3339) + "\"}");
  ASSERT_EQ(r.status, 200) << r.body;
}

Response ClockedServer::Call(std::string_view method, std::string_view target, const User& user,
                             std::string_view body) {
  return Api::CallPort(server_->port(), method, target, {{"Authorization", "Bearer " + user.token}},
                       body);
}

}  // namespace testsupport
