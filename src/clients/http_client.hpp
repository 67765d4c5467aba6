#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

// Outbound HTTP: the one interface that the storage, Messages API and CalDAV clients are
// built on. libcurl stays inside the .cpp files of this folder.
namespace clients {

// Header fields in order; names compare ignoring letter case.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of the field, empty when absent.
std::string_view HeaderValue(const HeaderList& headers, std::string_view name);

// Whether a header field can go on the wire as it is: the name an RFC 9110 token, the value
// without CR, LF or NUL, so that no value can end its line early and start a field of its own.
bool IsSendableHeader(std::string_view name, std::string_view value);

// A request body produced while it is sent (an upload streamed as it arrives).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Fills up to n bytes; 0 at the end. An error aborts the call with that error.
  virtual core::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

// A response body consumed as it arrives (a download streamed to the client).
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Once, before the first body byte (or at the end when there is none).
  virtual core::Status Begin(int status, const HeaderList& headers) = 0;
  virtual core::Status Write(std::string_view chunk) = 0;
};

inline constexpr std::size_t kDefaultMaxResponseBytes = 16u << 20;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;
  // Streams the body instead of `body`; sent chunked when body_size is unknown.
  BodySource* body_source = nullptr;
  std::optional<std::uint64_t> body_size;
  // Bound on the whole call; the deadline of core::CurrentCancel() bounds it further.
  std::chrono::milliseconds timeout{30000};
  // Larger response bodies fail the call (streamed ones too).
  std::size_t max_response_bytes = kDefaultMaxResponseBytes;
  // Redirects are answered as they are unless asked for.
  bool follow_redirects = false;
  int max_redirects = 5;
  // Receives the body instead of HttpResponse::body.
  ResponseSink* sink = nullptr;
  // Bytes moved per step of a streamed body (0: the library's 16 KiB down, 64 KiB up);
  // bulk transfers take fewer, larger steps.
  std::size_t transfer_buffer_bytes = 0;
};

struct HttpResponse {
  int status = 0;
  HeaderList headers;  // of the final response
  std::string body;    // empty when a sink took it
};

// Failures: kTimeout (the per-call time-out, the deadline or the stop signal of the
// current cancel), kUnavailable (no connection, a broken or oversized answer), kForbidden
// (an address refused by the guard), kInvalid (a malformed URL, a method that is no token,
// a header that is not IsSendableHeader; nothing is sent then), or the error of the
// request's source or sink. Any HTTP status is a response, not a failure.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual core::Result<HttpResponse> Send(const HttpRequest& request) = 0;
};

struct HttpClientOptions {
  // For addresses that tenants configure: connections to loopback, link-local, private,
  // unique-local, unspecified and multicast addresses are refused after resolution.
  bool guard_addresses = false;
  // Lifts the guard (OUTBOUND_ALLOW_PRIVATE), so tests and private deployments reach
  // servers on their own network.
  bool allow_private = false;
  // Idle connections kept open for reuse, shared by every call of the client.
  int max_idle_connections = 64;
  // Call handles kept for reuse when idle.
  int max_idle_handles = 16;
};

// The libcurl client. Safe for concurrent use; connections are kept and reused across
// calls. A guarded client never shares connections with an unguarded one, so build one of
// each where both kinds of address are called.
std::shared_ptr<HttpClient> NewCurlClient(HttpClientOptions options = {});

}  // namespace clients
