#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A scripted HTTP/1.1 server on a loopback port, standing in for the peers that outbound
// clients call (storage, the Messages API, any URL a tenant configures). It records what it
// received and answers as the test's script says, or never answers at all.
namespace testsupport {

using PeerHeaders = std::vector<std::pair<std::string, std::string>>;

struct PeerRequest {
  std::string method;
  std::string target;
  PeerHeaders headers;
  std::string body;    // chunked framing removed; cut at the peer's KeepBodyBytes
  int connection = 0;  // 1 for the first connection accepted, 2 for the next, ...
  // The whole body's length and FNV-1a hash (BodyHash), also where body was cut.
  std::uint64_t body_size = 0;
  std::uint64_t body_hash = 14695981039346656037ull;

  std::string Header(std::string_view name) const;
};

struct PeerReply {
  int status = 200;
  PeerHeaders headers{};
  // Sent with Content-Length, or as one chunk when the headers say "Transfer-Encoding: chunked".
  std::string body{};
  // Holds the request unanswered until the client goes away or the peer stops.
  bool hang = false;
  // Waits this long before answering (or until the peer stops).
  std::chrono::milliseconds delay{0};
  // Sends the header and only the first half of the body, then closes the connection.
  bool cut = false;
  // When set: a body of body_length bytes made by fill(offset, buf, n) as it is sent, with
  // Content-Length, for large answers that are never held whole.
  std::function<void(std::uint64_t offset, char* buf, std::size_t n)> fill = nullptr;
  std::uint64_t body_length = 0;
};

// The FNV-1a hash of data continued from h (start with the default).
std::uint64_t BodyHash(std::string_view data, std::uint64_t h = 14695981039346656037ull);

class HttpPeer {
 public:
  using Script = std::function<PeerReply(const PeerRequest&)>;

  // Listens on 127.0.0.1 (or host, a numeric loopback address) at a free port.
  explicit HttpPeer(Script script, std::string host = "127.0.0.1");
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  int port() const;
  // "http://127.0.0.1:port" followed by path.
  std::string Url(std::string_view path = "/") const;
  // Connections accepted so far.
  int connections() const;
  std::vector<PeerRequest> Requests() const;
  // Requests held unanswered right now.
  int hanging() const;
  // Waits until at least n requests hang; false after the timeout.
  bool WaitForHanging(int n, std::chrono::milliseconds timeout) const;
  // Waits until at least n requests have arrived; false after the timeout.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  // Closes the listener and every connection.
  void Stop();
  // Bodies are recorded up to n bytes (size and hash always cover the whole body).
  void KeepBodyBytes(std::size_t n);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An address outside the ranges the outbound guard refuses, for peers that a guarded client
// may reach: only the one on the loopback interface of a network namespace of the test's own
// (own_network.hpp), never one of the machine's, so that no packet leaves loopback; else nullopt.
std::optional<std::string> AdmittedLocalAddress();

}  // namespace testsupport
