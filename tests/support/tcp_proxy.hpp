#pragma once

#include <memory>
#include <string>

namespace testsupport {

// A loopback TCP relay to a real server (the test database), which a test can cut and
// restore to make the server behind it "go down" and "come back".
class TcpProxy {
 public:
  TcpProxy(std::string target_host, int target_port);
  ~TcpProxy();

  int port() const { return port_; }
  // Accepts and relays connections on port().
  void Start();
  // Closes the listener and every relayed connection.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace testsupport
