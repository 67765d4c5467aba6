#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "support/api.hpp"

namespace testsupport {

// A server of its own over the test database, with the test-control door open and the
// zone of a German firm (Europe/Berlin), so that "now" can be fixed and local dates differ
// from UTC ones around midnight. One per test binary, started on first use.
class ClockedServer {
 public:
  static ClockedServer& Get();

  // Fixes the server's clock at an RFC 3339 instant; fails the test when refused.
  void SetNow(std::string_view rfc3339);
  Response Call(std::string_view method, std::string_view target, const User& user,
                std::string_view body = {});

 private:
  ClockedServer();
  std::unique_ptr<ServerProcess> server_;
};

}  // namespace testsupport
