#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "http/http.hpp"

namespace http {

struct ServerOptions {
  std::string port = "8080";
  std::string address;  // empty: every interface, IPv6 and IPv4
  // Handlers that run at once, each on a thread of its own while it waits (on the
  // database); 0: DefaultThreads().
  int threads = 0;
  // Event loops, each driven by one thread that also runs its handlers until they wait;
  // 0: one per CPU the process may use, at most `threads`.
  int loops = 0;
  std::chrono::milliseconds header_timeout{10000};  // first byte to end of header
  std::chrono::milliseconds idle_timeout{120000};   // between keep-alive requests
  // A request body as a whole (more for large bodies, see body_min_rate); each response write.
  std::chrono::milliseconds io_timeout{60000};
  // A body may take io_timeout plus one second for each this many bytes it has sent.
  std::size_t body_min_rate = 64 * 1024;
  // From the end of the header until the handler should have answered: its core::Cancel.
  std::chrono::milliseconds request_timeout{30000};
  std::size_t max_header_bytes = 1u << 20;
  std::size_t max_body_bytes = 4u << 20;  // Request::max_body_bytes
  // The largest body read at all, when above max_body_bytes: uploads that handlers stream
  // from the request under a bound of their own. Whole-body reads keep max_body_bytes.
  std::size_t max_upload_bytes = 0;
  // Buffered request headers of every connection together; beyond it new header bytes are
  // answered with 431. Each connection's first 16 KiB are not counted.
  std::size_t header_budget_bytes = 8u << 20;
  // Request bodies buffered for handlers that have not run yet, all connections together;
  // beyond it a body is answered with 503.
  std::size_t body_budget_bytes = 128u << 20;
  // Of that budget, what the bodies from one client address may hold at once.
  std::size_t body_bytes_per_client = 32u << 20;
  // Answers the socket has not taken yet, all connections together: a handler hands its
  // answer to the event loop and returns, and waits for the client only beyond this (or
  // beyond a connection's own share).
  std::size_t answer_budget_bytes = 256u << 20;
  // Header fields every answer carries: those of the server's own (400, 431, 503), and
  // added to a handler's answer that lacks the first of them.
  Headers answer_headers;
  // Requests (method, raw path) whose body the handler reads as it arrives, such as file
  // uploads, instead of the loop buffering it whole under max_body_bytes: the handler bounds
  // their size, and the route's bulkhead how many hold a thread at once.
  std::function<bool(std::string_view method, std::string_view raw_path)> streams_body;
  // Requests (method, raw path, Authorization value) that are refused before their body is
  // read, whatever it holds: no valid token, no such route. The handler runs as soon as
  // the header is in, without the body, and the connection closes after the answer, so
  // that a body that never comes holds neither memory nor a deadline for them.
  std::function<bool(std::string_view method, std::string_view raw_path,
                     std::string_view authorization)>
      refused_unread;
};

// CPUs this process may run on: its affinity mask, bounded by a cgroup CPU quota.
int UsableCpus();
// Handler threads for the usable CPUs: enough to keep the database pool busy on a small
// machine, and a few per CPU beyond it.
int DefaultThreads();

// HTTP/1.1 server: keep-alive, pipelining, HEAD, streamed responses. Idle connections and
// request bodies still on their way cost no thread, nor do answers a slow client has yet to
// take; at most `threads` handlers run at once.
class Server {
 public:
  // Binds and listens; "listen tcp :8080: address already in use" style errors.
  static core::Result<std::unique_ptr<Server>> Listen(const ServerOptions& options,
                                                      Handler handler);
  ~Server();

  std::uint16_t port() const;
  // Serves until Stop(), Shutdown() or a fatal listener error.
  core::Status Serve();
  // Ends serving at once: open connections are dropped.
  void Stop();
  // Stops accepting (new connections are refused) and closes idle connections; requests on
  // their way or in handlers get until `grace` to finish, then their stop signals fire and
  // Stop() follows; Serve() returns once the last handler has.
  void Shutdown(std::chrono::milliseconds grace);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
