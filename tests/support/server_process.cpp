#include "support/server_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

namespace testsupport {

struct ServerProcess::Impl {
  pid_t pid = -1;
  int out_fd = -1;
  std::thread reader;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> lines;
  bool output_done = false;  // the reader saw the end of the output
  std::optional<int> status;
};

namespace {

bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

long ProcessMemoryKb(int pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::atol(line.c_str() + field.size() + 1);
    }
  }
  return 0;
}

int ServerProcess::FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

std::unique_ptr<ServerProcess> ServerProcess::Start(Env env, bool wait_ready,
                                                    std::vector<std::string> args) {
  if (env.contains("PORT")) return StartOnce(std::move(env), wait_ready, args);
  // A port free a moment ago may be taken by another test's process before the server
  // binds it: such a start is tried again on another port.
  for (int attempt = 0;; ++attempt) {
    env["PORT"] = std::to_string(FreePort());
    auto p = StartOnce(env, wait_ready, args);
    if (p || attempt == 4 || !lost_port_race_) return p;
  }
}

std::unique_ptr<ServerProcess> ServerProcess::StartOnce(Env env, bool wait_ready,
                                                        const std::vector<std::string>& args) {
  lost_port_race_ = false;
  auto p = std::unique_ptr<ServerProcess>(new ServerProcess());
  p->impl_ = std::make_unique<Impl>();
  p->port_ = std::atoi(env["PORT"].c_str());
  // Sanitizer settings pass through, so a sanitized server reports where the run asks.
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.emplace(name, value);
  }

  std::vector<std::string> kv;
  for (const auto& [k, v] : env) kv.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : kv) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_texts = {TARVO_SERVER_BIN};
  arg_texts.insert(arg_texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : arg_texts) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipefd[2];
  if (::pipe(pipefd) != 0) return nullptr;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], STDOUT_FILENO);
    ::dup2(pipefd[1], STDERR_FILENO);
    // Sockets of the test process (listeners, relays) must not live on in the server, and
    // the server must not outlive the test process (the shared one is never destroyed).
    ::close_range(3, ~0U, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execve(TARVO_SERVER_BIN, argv.data(), envp.data());
    std::_Exit(127);
  }
  ::close(pipefd[1]);
  p->impl_->pid = pid;
  p->impl_->out_fd = pipefd[0];
  Impl* impl = p->impl_.get();
  impl->reader = std::thread([impl] {
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(impl->out_fd, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::lock_guard lock(impl->mu);
        impl->lines.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        impl->cv.notify_all();
      }
    }
    std::lock_guard lock(impl->mu);
    if (!pending.empty()) impl->lines.push_back(pending);
    impl->output_done = true;
    impl->cv.notify_all();
  });
  if (wait_ready) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (CanConnect(p->port_)) return p;
      if (!p->running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    p->Wait(std::chrono::seconds(1));
    for (const auto& line : p->Lines()) {
      if (line.find("address already in use") != std::string::npos) lost_port_race_ = true;
    }
    return nullptr;
  }
  return p;
}

ServerProcess::~ServerProcess() {
  if (!impl_) return;
  Kill();
  if (impl_->reader.joinable()) impl_->reader.join();
  if (impl_->out_fd >= 0) ::close(impl_->out_fd);
}

int ServerProcess::pid() const { return impl_->pid; }

bool ServerProcess::running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

std::optional<int> ServerProcess::Wait(std::chrono::milliseconds timeout) {
  if (impl_->status) return impl_->status;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(impl_->pid, &st, WNOHANG);
    if (r == impl_->pid) {
      impl_->status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // What the process wrote just before it ended may still be in the pipe: the lines
      // are complete once the reader has seen the end of the output.
      std::unique_lock lock(impl_->mu);
      impl_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return impl_->output_done; });
      return impl_->status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> ServerProcess::Lines() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lines;
}

bool ServerProcess::WaitForLine(const std::string& text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    for (const auto& l : impl_->lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

void ServerProcess::Kill() {
  if (impl_->status) return;
  ::kill(impl_->pid, SIGKILL);
  Wait(std::chrono::seconds(5));
}

}  // namespace testsupport
