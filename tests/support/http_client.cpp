#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <limits>

namespace test {
namespace {

namespace bhttp = boost::beast::http;

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool HasField(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

std::string Errno(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool HttpResponse::HasHeader(std::string_view name) const { return HasField(headers, name); }

Client::Client(std::uint16_t port, std::string host, std::chrono::milliseconds timeout)
    : port_(port), host_(std::move(host)), timeout_(timeout) {}

Client::~Client() { Close(); }

Client::Client(Client&& other) noexcept
    : port_(other.port_),
      host_(std::move(other.host_)),
      timeout_(other.timeout_),
      fd_(std::exchange(other.fd_, -1)),
      server_closing_(other.server_closing_),
      in_(std::move(other.in_)),
      received_(other.received_) {}

Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    Close();
    port_ = other.port_;
    host_ = std::move(other.host_);
    timeout_ = other.timeout_;
    fd_ = std::exchange(other.fd_, -1);
    server_closing_ = other.server_closing_;
    in_ = std::move(other.in_);
    received_ = other.received_;
  }
  return *this;
}

std::expected<void, std::string> Client::Connect() {
  if (fd_ >= 0) return {};
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, host_.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port_);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host_.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port_);
    len = sizeof *v6;
  } else {
    return std::unexpected("not a numeric address: " + host_);
  }
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Errno("socket"));
  timeval tv{};
  tv.tv_sec = timeout_.count() / 1000;
  tv.tv_usec = (timeout_.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    std::string err = Errno("connect");
    ::close(fd);
    return std::unexpected(err);
  }
  fd_ = fd;
  server_closing_ = false;
  in_.clear();
  received_ = 0;
  return {};
}

void Client::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  in_.clear();
}

std::uint16_t Client::local_port() const {
  if (fd_ < 0) return 0;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

std::expected<void, std::string> Client::Send(std::string_view bytes) {
  if (auto c = Connect(); !c) return c;
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Errno("send"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::size_t, std::string> Client::RecvMore() {
  if (fd_ < 0) return std::unexpected("not connected");
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n >= 0) {
      in_.append(buf, static_cast<std::size_t>(n));
      received_ += static_cast<std::size_t>(n);
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    // A reset ends the connection like a close does.
    if (errno == ECONNRESET) return 0;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return std::unexpected("timed out waiting for the server");
    }
    return std::unexpected(Errno("recv"));
  }
}

std::expected<HttpResponse, std::string> Client::ReadResponse(bool head) {
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(1u << 20);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.eager(true);
  parser.skip(head);
  for (;;) {
    if (!in_.empty()) {
      boost::system::error_code ec;
      std::size_t n = parser.put(boost::asio::buffer(in_), ec);
      in_.erase(0, n);
      if (ec && ec != bhttp::error::need_more) {
        return std::unexpected("malformed response: " + ec.message());
      }
      if (parser.is_done()) break;
      if (!ec && n > 0 && !in_.empty()) continue;
    }
    auto got = RecvMore();
    if (!got) return std::unexpected(got.error());
    if (*got == 0) {
      boost::system::error_code ec;
      if (parser.got_some()) parser.put_eof(ec);
      if (parser.got_some() && !ec && parser.is_done()) break;
      server_closing_ = true;
      return std::unexpected(parser.got_some() ? "connection closed inside a response"
                                               : "connection closed before a response");
    }
  }
  auto& msg = parser.get();
  HttpResponse r;
  r.status = static_cast<int>(msg.result_int());
  for (const auto& f : msg) r.headers.emplace_back(f.name_string(), f.value());
  r.body = std::move(msg.body());
  if (r.status >= 200 && !parser.keep_alive()) server_closing_ = true;
  return r;
}

std::expected<std::string, std::string> Client::Receive() {
  if (in_.empty()) {
    auto got = RecvMore();
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected("connection closed");
  }
  return std::exchange(in_, {});
}

std::expected<std::string, std::string> Client::ReadUntilClosed() {
  for (;;) {
    auto got = RecvMore();
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
  }
  std::string rest = std::exchange(in_, {});
  Close();
  return rest;
}

std::expected<HttpResponse, std::string> Client::Request(std::string_view method,
                                                         std::string_view target,
                                                         const HeaderList& headers,
                                                         std::string_view body) {
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  if (!HasField(headers, "Host")) {
    bool v6 = host_.find(':') != std::string::npos;
    req += "Host: " + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_) + "\r\n";
  }
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  bool carries_body = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (carries_body && !HasField(headers, "Content-Length") &&
      !HasField(headers, "Transfer-Encoding")) {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n";
  req.append(body);

  for (int attempt = 0;; ++attempt) {
    if (server_closing_) Close();
    bool reused = fd_ >= 0 && received_ > 0;
    auto sent = Send(req);
    if (!sent) {
      if (reused && attempt == 0) {
        Close();
        continue;
      }
      return std::unexpected(sent.error());
    }
    std::uint64_t before = received_;
    for (;;) {
      auto r = ReadResponse(method == "HEAD");
      if (!r) {
        // A kept connection the server had closed meanwhile: try a fresh one once.
        if (reused && attempt == 0 && received_ == before) break;
        return r;
      }
      if (r->status >= 100 && r->status < 200 && r->status != 101) continue;
      if (server_closing_) Close();
      return r;
    }
    Close();
  }
}

std::expected<HttpResponse, std::string> Fetch(std::uint16_t port, std::string_view method,
                                               std::string_view target, const HeaderList& headers,
                                               std::string_view body,
                                               std::chrono::milliseconds timeout) {
  Client c(port, "127.0.0.1", timeout);
  return c.Request(method, target, headers, body);
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace test
