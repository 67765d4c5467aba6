#include "support/http_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "clients/address_guard.hpp"
#include "support/own_network.hpp"

namespace testsupport {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view Find(const PeerHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

std::string PeerRequest::Header(std::string_view name) const {
  return std::string(Find(headers, name));
}

std::uint64_t BodyHash(std::string_view data, std::uint64_t h) {
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

struct HttpPeer::Impl {
  Script script;
  std::atomic<std::size_t> keep_body{std::string::npos};
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  int port = 0;
  std::string host;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<std::thread> workers;
  std::vector<int> fds;
  std::vector<PeerRequest> requests;
  int accepted = 0;
  int hanging = 0;

  // Waits until fd is readable; false when the peer is stopping.
  bool WaitReadable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    while (true) {
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (p[1].revents & POLLIN) || stopping) return false;
      if (p[0].revents) return true;
    }
  }

  // Appends what arrives next; false at the end of the connection.
  bool Fill(int fd, std::string& in) {
    if (!WaitReadable(fd)) return false;
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // One request from the connection; false when it ends first.
  bool ReadRequest(int fd, std::string& in, PeerRequest& req) {
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(fd, in)) return false;
    }
    std::string_view head(in.data(), end);
    auto line_end = head.find("\r\n");
    std::string_view first = head.substr(0, line_end);
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    req.method = std::string(first.substr(0, sp1));
    req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
    while (!rest.empty()) {
      auto eol = rest.find("\r\n");
      std::string_view line = rest.substr(0, eol);
      if (auto colon = line.find(':'); colon != std::string_view::npos) {
        req.headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
      }
      if (eol == std::string_view::npos) break;
      rest.remove_prefix(eol + 2);
    }
    in.erase(0, end + 4);

    if (EqualFold(Find(req.headers, "Transfer-Encoding"), "chunked")) {
      while (true) {
        std::size_t eol;
        while ((eol = in.find("\r\n")) == std::string::npos) {
          if (!Fill(fd, in)) return false;
        }
        std::size_t size = std::strtoull(in.c_str(), nullptr, 16);
        in.erase(0, eol + 2);
        while (in.size() < size + 2) {
          if (!Fill(fd, in)) return false;
        }
        // A chunk is taken as it arrives, so large ones are never held whole.
        std::size_t left = size;
        while (left > 0) {
          if (in.empty() && !Fill(fd, in)) return false;
          std::size_t k = std::min(left, in.size());
          Take(req, std::string_view(in).substr(0, k));
          in.erase(0, k);
          left -= k;
        }
        while (in.size() < 2) {
          if (!Fill(fd, in)) return false;
        }
        in.erase(0, 2);
        if (size == 0) return true;  // no trailers are sent by the clients under test
      }
    }
    std::size_t left =
        std::strtoull(std::string(Find(req.headers, "Content-Length")).c_str(), nullptr, 10);
    while (left > 0) {
      if (in.empty() && !Fill(fd, in)) return false;
      std::size_t k = std::min(left, in.size());
      Take(req, std::string_view(in).substr(0, k));
      in.erase(0, k);
      left -= k;
    }
    return true;
  }

  void Take(PeerRequest& req, std::string_view data) {
    req.body_size += data.size();
    req.body_hash = BodyHash(data, req.body_hash);
    std::size_t keep = keep_body.load();
    if (req.body.size() < keep) req.body.append(data.substr(0, keep - req.body.size()));
  }

  // Sends all of data; false when the connection broke.
  static bool SendAll(int fd, std::string_view data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  void Serve(int fd, int connection) {
    std::string in;
    while (!stopping) {
      PeerRequest req;
      req.connection = connection;
      if (!ReadRequest(fd, in, req)) break;
      {
        std::lock_guard lock(mu);
        requests.push_back(req);
      }
      changed.notify_all();
      PeerReply reply = script(req);
      if (reply.hang) {
        {
          std::lock_guard lock(mu);
          ++hanging;
        }
        changed.notify_all();
        std::string drain;
        while (Fill(fd, drain)) drain.clear();
        {
          std::lock_guard lock(mu);
          --hanging;
        }
        changed.notify_all();
        break;
      }
      if (reply.delay.count() > 0) {
        pollfd p{wake[0], POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(reply.delay.count()));
        if (stopping) break;
      }
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n";
      for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
      if (reply.fill) {
        out += "Content-Length: " + std::to_string(reply.body_length) + "\r\n\r\n";
        bool ok = SendAll(fd, out);
        std::string buf(64 * 1024, '\0');
        for (std::uint64_t off = 0; ok && off < reply.body_length && req.method != "HEAD";) {
          std::size_t n = static_cast<std::size_t>(
              std::min<std::uint64_t>(buf.size(), reply.body_length - off));
          reply.fill(off, buf.data(), n);
          ok = SendAll(fd, std::string_view(buf.data(), n));
          off += n;
        }
        if (!ok) break;
        continue;
      }
      bool chunked = EqualFold(Find(reply.headers, "Transfer-Encoding"), "chunked");
      if (!chunked && Find(reply.headers, "Content-Length").empty() && req.method != "HEAD") {
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      }
      out += "\r\n";
      if (chunked) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", reply.body.size());
        if (!reply.body.empty()) out += size + reply.body + "\r\n";
        out += "0\r\n\r\n";
      } else if (req.method != "HEAD") {
        out += reply.body;
      }
      std::size_t sent = 0;
      if (reply.cut) out.resize(out.size() - reply.body.size() / 2 - 1);
      while (sent < out.size()) {
        ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      if (reply.cut || sent < out.size() || EqualFold(req.Header("Connection"), "close") ||
          EqualFold(Find(reply.headers, "Connection"), "close")) {
        break;
      }
    }
    ::shutdown(fd, SHUT_RDWR);
  }

  void Accept() {
    while (WaitReadable(listen_fd)) {
      int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard lock(mu);
      int connection = ++accepted;
      fds.push_back(fd);
      workers.emplace_back([this, fd, connection] { Serve(fd, connection); });
    }
  }
};

HttpPeer::HttpPeer(Script script, std::string host) : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  impl_->host = host;
  if (::pipe(impl_->wake) != 0) throw std::runtime_error("pipe");
  bool v6 = host.find(':') != std::string::npos;
  impl_->listen_fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::listen(impl_->listen_fd, 128) != 0 ||
      ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    throw std::runtime_error("http peer: cannot listen on " + host);
  }
  impl_->port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  impl_->acceptor = std::thread([this] { impl_->Accept(); });
}

HttpPeer::~HttpPeer() {
  Stop();
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
}

void HttpPeer::Stop() {
  if (impl_->stopping.exchange(true)) return;
  char byte = 1;
  (void)!::write(impl_->wake[1], &byte, 1);
  impl_->acceptor.join();
  ::close(impl_->listen_fd);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    workers.swap(impl_->workers);
  }
  for (auto& t : workers) t.join();
  std::lock_guard lock(impl_->mu);
  for (int fd : impl_->fds) ::close(fd);
  impl_->fds.clear();
}

int HttpPeer::port() const { return impl_->port; }

void HttpPeer::KeepBodyBytes(std::size_t n) { impl_->keep_body = n; }

std::string HttpPeer::Url(std::string_view path) const {
  bool v6 = impl_->host.find(':') != std::string::npos;
  std::string host = v6 ? "[" + impl_->host + "]" : impl_->host;
  return "http://" + host + ":" + std::to_string(impl_->port) + std::string(path);
}

int HttpPeer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

std::vector<PeerRequest> HttpPeer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

int HttpPeer::hanging() const {
  std::lock_guard lock(impl_->mu);
  return impl_->hanging;
}

bool HttpPeer::WaitForHanging(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->hanging >= n; });
}

bool HttpPeer::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

std::optional<std::string> AdmittedLocalAddress() {
  auto address = OwnNetworkAddress();
  if (!address || clients::IsRefusedAddress(std::string_view(*address)) != false) {
    return std::nullopt;
  }
  return address;
}

}  // namespace testsupport
