/*
 * Relays TCP bytes between loopback clients and a target host, with one accepting thread and one
 * relay thread per connection. Start binds the port chosen in the constructor; the accepting
 * thread then dials the target for each client and hands both sockets to Relay. Stop runs the
 * other way: it ends the accepting thread, shuts the sockets down so the relays wake, joins them
 * and closes the descriptors. The port outlives a Stop, so a later Start serves the same address.
 */
#include "support/tcp_proxy.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "support/server_process.hpp"

namespace testsupport {

// mu guards fds and relays, which the accepting thread fills and Stop drains. A relay that has
// ended leaves its descriptors open in fds, so their numbers cannot be reused before Stop closes
// them.
struct TcpProxy::Impl {
  std::string host;
  int target_port = 0;
  int listen_fd = -1;
  std::atomic<bool> running{false};
  std::thread acceptor;
  std::mutex mu;
  std::vector<int> fds;
  std::vector<std::thread> relays;
};

namespace {

int ConnectTo(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    if (fd >= 0) ::close(fd);
    // Without the reset, a failed last address would return a descriptor that is already closed
    // instead of -1.
    fd = -1;
  }
  ::freeaddrinfo(res);
  return fd;
}

void Relay(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[16384];
  for (;;) {
    if (::poll(fds, 2, 200) < 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        // End of stream, an error or a partial send on either side ends both directions.
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the process.
        if (n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
          done = true;
        }
      }
    }
    if (done) break;
  }
  ::shutdown(a, SHUT_RDWR);
  ::shutdown(b, SHUT_RDWR);
}

}  // namespace

TcpProxy::TcpProxy(std::string target_host, int target_port) : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(target_host);
  impl_->target_port = target_port;
  port_ = ServerProcess::FreePort();
}

TcpProxy::~TcpProxy() { Stop(); }

void TcpProxy::Start() {
  if (impl_->running) return;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 64);
  impl_->listen_fd = fd;
  impl_->running = true;
  Impl* impl = impl_.get();
  impl->acceptor = std::thread([impl] {
    while (impl->running) {
      pollfd p{impl->listen_fd, POLLIN, 0};
      // The timeout lets the loop see running turn false within about 100 ms when no client
      // connects.
      if (::poll(&p, 1, 100) <= 0) continue;
      int client = ::accept(impl->listen_fd, nullptr, nullptr);
      if (client < 0) continue;
      int upstream = ConnectTo(impl->host, impl->target_port);
      if (upstream < 0) {
        ::close(client);
        continue;
      }
      std::lock_guard lock(impl->mu);
      impl->fds.push_back(client);
      impl->fds.push_back(upstream);
      impl->relays.emplace_back(Relay, client, upstream);
    }
  });
}

void TcpProxy::Stop() {
  if (!impl_->running) return;
  impl_->running = false;
  impl_->acceptor.join();
  ::close(impl_->listen_fd);
  std::vector<std::thread> relays;
  {
    std::lock_guard lock(impl_->mu);
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
    relays.swap(impl_->relays);
  }
  for (auto& t : relays) t.join();
  std::lock_guard lock(impl_->mu);
  for (int fd : impl_->fds) ::close(fd);
  impl_->fds.clear();
}

}  // namespace testsupport
