#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// A memory figure of a process in kB from /proc (VmRSS: resident now, VmHWM: its peak);
// 0 when unreadable.
long ProcessMemoryKb(int pid, std::string_view field = "VmRSS");

// The real server binary run as a child process, with its log lines captured.
class ServerProcess {
 public:
  using Env = std::map<std::string, std::string>;

  // Starts the server with exactly env (plus PATH) and its command-line arguments args and,
  // unless told otherwise, waits until it accepts connections on the port it was given.
  static std::unique_ptr<ServerProcess> Start(Env env, bool wait_ready = true,
                                              std::vector<std::string> args = {});
  ~ServerProcess();

  int port() const { return port_; }
  // The server's process id (for /proc).
  int pid() const;
  bool running();
  // Exit status once the process ended within timeout (killed: 128 + signal).
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // The log lines written so far.
  std::vector<std::string> Lines() const;
  // Waits until a log line contains text.
  bool WaitForLine(const std::string& text, std::chrono::milliseconds timeout) const;
  void Kill();

  // A port that was free a moment ago.
  static int FreePort();

 private:
  static std::unique_ptr<ServerProcess> StartOnce(Env env, bool wait_ready,
                                                  const std::vector<std::string>& args);
  // The last StartOnce failed because the port was taken.
  static inline thread_local bool lost_port_race_ = false;

  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace testsupport
