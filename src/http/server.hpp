#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "http/http.hpp"

namespace http {

struct ServerOptions {
  std::string port = "8080";
  std::string address;  // empty: every interface, IPv6 and IPv4
  // Threads that run connections and handlers; handlers may block on the database.
  int threads = 32;
  std::chrono::milliseconds header_timeout{10000};  // first byte to end of header
  std::chrono::milliseconds idle_timeout{120000};   // between keep-alive requests
  std::chrono::milliseconds io_timeout{60000};      // each body read or response write
  std::size_t max_header_bytes = 1u << 20;
  std::size_t max_body_bytes = 4u << 20;  // Request::max_body_bytes
};

// HTTP/1.1 server: keep-alive, pipelining, HEAD, streamed bodies. Idle connections cost
// no thread; at most `threads` handlers run at once.
class Server {
 public:
  // Binds and listens; "listen tcp :8080: address already in use" style errors.
  static core::Result<std::unique_ptr<Server>> Listen(const ServerOptions& options,
                                                      Handler handler);
  ~Server();

  std::uint16_t port() const;
  // Serves until Stop() or a fatal listener error.
  core::Status Serve();
  void Stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
