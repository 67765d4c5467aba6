#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/text.hpp"

// The server's own request/response types; Boost.Beast stays inside src/http/*.cpp.
namespace http {

// Header fields in arrival order; names compare ignoring letter case.
class Headers {
 public:
  // First value of the field, empty when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every value of the field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }

 private:
  static constexpr std::size_t kTypicalFields = 12;
  std::vector<std::pair<std::string, std::string>> fields_;
};

enum class BodyError { kTooLarge, kIo, kTimeout };

// The request body as a stream; implemented by the connection.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to n bytes; 0 at the end of the body.
  virtual std::expected<std::size_t, BodyError> Read(char* buf, std::size_t n) = 0;
};

// Moves the deadline of a running request; the server that runs it provides one.
class DeadlineControl {
 public:
  virtual void Extend(std::chrono::steady_clock::duration extra) = 0;

 protected:
  ~DeadlineControl() = default;
};

struct Request {
  std::string method;
  std::string target;     // as sent: path and query
  std::string path;       // percent-decoded path
  std::string raw_path;   // path as sent
  std::string raw_query;  // after "?", undecoded
  unsigned version = 11;  // 10 or 11
  Headers headers;
  std::string remote_addr;  // "192.0.2.7:53012" or "[2001:db8::1]:53012"
  core::RequestContext ctx;
  // Path segments captured by the route pattern, by the name in braces.
  std::vector<std::pair<std::string, std::string>> path_params;
  BodyReader* body = nullptr;
  // Bound on bodies read whole (JSON); larger bodies are refused like malformed ones.
  std::size_t max_body_bytes = 4u << 20;

  std::string_view PathValue(std::string_view name) const;
  // First value of the query parameter, decoded ("+" is a space); empty when absent.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  // The first query parameter whose decoded name or value holds U+0000 or invalid UTF-8:
  // its name, or "" when the name itself is malformed; nullopt when the query is clean.
  std::optional<std::string> MalformedQueryParameter() const;
  // Reads the whole body, at most max_body_bytes.
  std::expected<std::string, BodyError> ReadBody();
  std::expected<std::string, BodyError> ReadBody(std::size_t limit);
  // Gives the request extra time beyond the server's request time-out, for routes whose
  // peer is slow by nature; ctx.cancel and the stop signal both follow.
  void ExtendDeadline(std::chrono::steady_clock::duration extra);

  DeadlineControl* deadline_control = nullptr;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers to send; changes after the header was written have no effect.
  virtual Headers& Header() = 0;
  // Sends the status with the headers; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body, writing the header with 200 first if needed; false once the
  // client is gone.
  virtual bool Write(std::string_view data) = 0;
  // Appends `size` bytes of the open file `fd` from its current offset, as Write would; false
  // once the client is gone, the request stopped or the file ended early (the caller then
  // aborts). The server sends a body of declared length straight from the file, so its bytes
  // never pass through the process; this default reads them and writes them.
  virtual bool WriteFile(int fd, std::uint64_t size);
  // Sends what has been written so far (the response continues chunked).
  virtual void Flush() {}
  // The body cannot be completed (its source failed midway): an answer not yet sent becomes
  // a 500, one already on its way ends with the connection, unfinished, so the client never
  // takes a cut-off body for the whole.
  virtual void Abort() {}
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// The plain-text error answer: the text and a line feed, "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", no Content-Length kept from before.
void Error(ResponseWriter& w, std::string_view text, int status);

std::string_view StatusText(int status);

using core::PercentDecode;

// A response held in memory, for tests of handlers without a socket.
class Recorder final : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  void Abort() override { aborted = true; }

  int status = 200;
  bool aborted = false;
  bool wrote_header = false;
  Headers header_;
  Headers sent_headers;
  std::string body;
};

}  // namespace http
