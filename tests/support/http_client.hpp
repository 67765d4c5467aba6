#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A small blocking HTTP/1.1 client for tests, over one plain TCP connection.
namespace test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  HeaderList headers;  // in arrival order
  std::string body;    // decoded (chunked framing removed)

  // First value of the header, matched ignoring case; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// Failures are returned as text meant for a test's failure message.
class Client {
 public:
  // host is a numeric IPv4 or IPv6 address; every receive waits at most `timeout`.
  explicit Client(std::uint16_t port, std::string host = "127.0.0.1",
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~Client();
  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens the connection unless it is open.
  std::expected<void, std::string> Connect();
  void Close();
  bool connected() const { return fd_ >= 0; }
  // Local port of the open connection (tells connections apart); 0 when closed.
  std::uint16_t local_port() const;

  // Sends the bytes as they are (malformed or pipelined requests).
  std::expected<void, std::string> Send(std::string_view bytes);
  // Reads one response, interim 1xx ones included; head: it answers a HEAD request, so
  // no body follows the header.
  std::expected<HttpResponse, std::string> ReadResponse(bool head = false);
  // Reads whatever arrives next (at least one byte), without parsing.
  std::expected<std::string, std::string> Receive();
  // Reads until the server closes the connection and returns what arrived before; a
  // reset counts as closed, the time-out is an error.
  std::expected<std::string, std::string> ReadUntilClosed();

  // Sends one request on this connection (connecting as needed, and once more when a reused
  // connection turned out closed) and returns the final response, 1xx skipped. Adds Host
  // and Content-Length (when there is a body or the method carries one) unless given.
  std::expected<HttpResponse, std::string> Request(std::string_view method, std::string_view target,
                                                   const HeaderList& headers = {},
                                                   std::string_view body = {});

 private:
  std::expected<std::size_t, std::string> RecvMore();

  std::uint16_t port_;
  std::string host_;
  std::chrono::milliseconds timeout_;
  int fd_ = -1;
  bool server_closing_ = false;  // the last response announced the end of the connection
  std::string in_;               // received and not yet parsed
  std::uint64_t received_ = 0;   // bytes received on this connection
};

// Sends every byte on a blocking socket; false once the peer is gone.
bool SendAll(int fd, std::string_view data);

// One request on a fresh connection; the answer is awaited at most `timeout`.
std::expected<HttpResponse, std::string> Fetch(
    std::uint16_t port, std::string_view method, std::string_view target,
    const HeaderList& headers = {}, std::string_view body = {},
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace test
