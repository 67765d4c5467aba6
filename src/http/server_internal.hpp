#pragma once

// The parts of the server shared by its files (scheduler, connection, response, listener).
// Private to src/http: the only header that brings in Boost.Asio and Beast.

#include <poll.h>

// clang-format off
#include <utility>  // before Asio, whose headers use std::exchange without it
// clang-format on
#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/server.hpp"

namespace http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

// Bodies up to this size are sent whole with Content-Length; beyond it the response streams.
inline constexpr std::size_t kStreamThreshold = 64 * 1024;
// After closing its side, the server reads what the peer still sends for a while, so the
// peer sees the answer and not a reset.
inline constexpr auto kLingerTime = std::chrono::seconds(1);
inline constexpr std::size_t kLingerBytes = 4 << 20;
// Pause before accepting again when the process is out of descriptors or memory.
inline constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
// How long every thread of a loop may be inside handlers before a spare thread joins it.
inline constexpr auto kStuckTick = std::chrono::milliseconds(2);
// Buffered request bytes a connection holds without drawing on the server-wide budgets:
// ordinary headers and JSON bodies never touch the shared counters.
inline constexpr std::size_t kFreeBufferBytes = 16 * 1024;
// Answer bytes one connection holds for a client that reads slowly, beyond those the socket
// took: a handler's answer up to this size is handed to the event loop at once, so that a
// client that does not read holds no handler.
inline constexpr std::size_t kSpoolBytes = 1u << 20;

// The path of a request target as sent: origin form, or the path of the absolute form.
std::string_view TargetPath(std::string_view target);

// True when the comma-separated header value lists the token.
bool HasToken(std::string_view value, std::string_view token);
inline std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }
inline bool NoBodyStatus(int status) { return status < 200 || status == 204 || status == 304; }

// Waits until the descriptor is ready or the deadline passes; false on time-out.
bool WaitReady(int fd, short events, SteadyClock::time_point deadline);

inline bool WouldBlock(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Bytes shared by every connection (buffered headers or bodies), with a fixed total.
class ByteBudget {
 public:
  explicit ByteBudget(std::size_t limit) : limit_(limit) {}
  // False, taking nothing, when n more bytes would pass the total.
  bool Take(std::size_t n) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ || used > limit_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void Give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// What the connections of each client address hold of a budget, each address at most
// `per_client`, so that one client cannot take the whole of it.
class ClientBudget {
 public:
  explicit ClientBudget(std::size_t per_client) : per_client_(per_client) {}
  // False, taking nothing, when n more bytes would pass the client's share.
  bool Take(const std::string& client, std::size_t n);
  void Give(const std::string& client, std::size_t n);

 private:
  const std::size_t per_client_;
  std::mutex mu_;
  std::unordered_map<std::string, std::size_t> used_;  // no entry for a client holding none
};

// What a connection holds of a budget beyond its free bytes (and of its client's share,
// when it has one); released on destruction.
class BudgetShare {
 public:
  explicit BudgetShare(ByteBudget& budget, ClientBudget* clients = nullptr,
                       const std::string* client = nullptr)
      : budget_(budget), clients_(clients), client_(client) {}
  ~BudgetShare() { Resize(0); }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;
  // Holds what `bytes` needs beyond kFreeBufferBytes; false when the budget cannot give it.
  bool Resize(std::size_t bytes) {
    std::size_t want = bytes > kFreeBufferBytes ? bytes - kFreeBufferBytes : 0;
    if (want > held_) {
      std::size_t more = want - held_;
      if (clients_ != nullptr && !clients_->Take(*client_, more)) return false;
      if (!budget_.Take(more)) {
        if (clients_ != nullptr) clients_->Give(*client_, more);
        return false;
      }
    } else if (want < held_) {
      budget_.Give(held_ - want);
      if (clients_ != nullptr) clients_->Give(*client_, held_ - want);
    }
    held_ = want;
    return true;
  }

 private:
  ByteBudget& budget_;
  ClientBudget* clients_;
  const std::string* client_;
  std::size_t held_ = 0;
};

// A handler that runs: what the monitor needs to stop it when its client leaves, its
// deadline passes or the server stops.
struct Running {
  int fd = -1;
  SteadyClock::time_point deadline;
  std::stop_source stop;
  Running* prev = nullptr;
  Running* next = nullptr;
};

class Connection;
class ThreadPool;

// One event loop: an io_context usually run by one thread (its driver), which also runs the
// handlers of its connections. A driver stuck in a handler is joined by a spare thread.
struct Loop {
  Loop() : sweep_timer(ioc) {}
  // Declared before the io_context, so that connections its pending handlers still own
  // can take themselves off the list when it is destroyed.
  std::mutex list_mu;
  Connection* first = nullptr;  // the loop's open connections, guarded by list_mu
  // Not built with the one-thread hint: a spare may run the loop too, and with that hint a
  // thread leaving the loop could leave the other asleep beside queued work.
  asio::io_context ioc;
  // Time-outs are checked by a periodic sweep instead of a timer per request.
  asio::steady_timer sweep_timer;
  // Threads running the loop (low 16 bits) and those of them inside a handler (high bits).
  std::atomic<std::uint32_t> threads{0};
  std::atomic<std::uint64_t> handlers_started{0};
  ThreadPool* spares = nullptr;  // the server's, for a handler that is about to wait
  std::mutex running_mu;
  Running* running = nullptr;  // handlers running on this loop, guarded by running_mu
  // The monitor's previous look, on its thread only.
  std::uint64_t seen_started = 0;
  bool seen_stuck = false;

  static constexpr std::uint32_t kBusy = 1u << 16;
  static int Free(std::uint32_t t) { return int(t & 0xffff) - int(t >> 16); }
  // Installed as the handler thread's core::BeforeWait hook: a handler about to wait hands
  // its loop to a spare thread when no other thread of the loop is free.
  static void HandOff(void* loop);
};

// Spare threads, handed to loops whose every thread is held up by a handler.
class ThreadPool {
 public:
  // False when no spare thread waits.
  bool Assign(Loop* loop);
  // Waits for a loop to help; nullptr once stopped.
  Loop* Take();
  void Stop();
  void Reset();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Loop*> assigned_;
  int idle_ = 0;
  bool stopped_ = false;
};

// The request parser with more checks than Beast 1.74 makes.
class RequestParser final : public bhttp::request_parser<bhttp::buffer_body> {
  // Beast stores a field in at most 64 KiB and throws out of the read for a longer one,
  // which drops the connection unanswered; such a field is refused like an oversized header.
  static constexpr std::size_t kMaxField = 0xffff - 2;

  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;

  int hosts_ = 0;
};

// Streams the rest of the request body from the handler's thread: for a request that asked
// for "100 Continue" and so sends its body only once the handler reads it, and for routes
// whose handler takes the body as it arrives (uploads).
class BodyStream final : public BodyReader {
 public:
  // The body's deadline is start + io_timeout, later by a second for each min_rate bytes.
  BodyStream(Connection& c, SteadyClock::time_point start, bool send_continue)
      : c_(c), start_(start), continue_sent_(!send_continue) {}
  std::expected<std::size_t, BodyError> Read(char* buf, std::size_t n) override;
  // While the body arrives at the minimum rate, the request's deadline stays at least the
  // request time-out ahead; once it is in, the usual time-out bounds the rest.
  void KeepsAlive(Request& request) { request_ = &request; }

 private:
  Connection& c_;
  SteadyClock::time_point start_;
  Request* request_ = nullptr;
  std::uint64_t read_ = 0;
  bool continue_sent_;
  std::optional<BodyError> error_;
};

// A body the event loop read before the handler ran (or the reason it could not).
class BufferedBody final : public BodyReader {
 public:
  BufferedBody(std::string_view data, std::optional<BodyError> error)
      : data_(data), error_(error) {}
  std::expected<std::size_t, BodyError> Read(char* buf, std::size_t n) override;

 private:
  std::string_view data_;
  std::optional<BodyError> error_;
};

// Buffers the response and writes it when the handler returns, or streams it once the
// handler flushes or the body outgrows kStreamThreshold.
class Response final : public ResponseWriter {
 public:
  Response(Connection& c, bool head_request, unsigned version, bool keep_alive)
      : c_(c), head_request_(head_request), version_(version), close_(!keep_alive) {}

  // Changes after the header was written have no effect: from the first look at the fields
  // after it, the written ones are kept apart (most answers never look again).
  Headers& Header() override {
    if (wrote_header_ && !kept_apart_) {
      sent_headers_ = header_;
      kept_apart_ = true;
    }
    return header_;
  }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool WriteFile(int fd, std::uint64_t size) override;
  void Flush() override;
  void Abort() override;

  // Completes the response after the handler returned.
  void Finish();
  // Replaces an unsent response by a 500 after the handler failed.
  void FailInternal();
  bool started() const { return sent_; }
  // Sent as X-Request-ID with the head, whatever the handler did to the fields.
  void SetRequestId(std::string id) { request_id_ = std::move(id); }
  // The connection cannot carry another request after this response.
  bool must_close() const { return close_; }

 private:
  enum class Framing { kNone, kChunked, kLength, kUntilClose };

  bool body_allowed() const { return !head_request_ && !NoBodyStatus(status_); }
  std::string BuildHead(bool complete);
  // Writes the head (if not sent yet) and then `a` and `b` as body in the chosen framing;
  // `last` ends a chunked body.
  bool Send(std::string_view a, std::string_view b, bool last);

  Connection& c_;
  std::string request_id_;
  bool head_request_;
  unsigned version_;
  bool close_;
  Headers header_;
  Headers sent_headers_;     // the fields as written, once kept apart
  bool kept_apart_ = false;  // else header_ holds them
  int status_ = 200;
  bool wrote_header_ = false;
  bool sent_ = false;
  bool failed_ = false;
  std::string body_;                   // written and not yet sent
  std::uint64_t head_body_bytes_ = 0;  // HEAD: what the body would have been
  Framing framing_ = Framing::kNone;
  std::uint64_t length_left_ = 0;
  int pieces_ = 0;  // sent by Send, the head's among them
};

// One client connection: reads each request's header and body on its loop, then runs the
// handler there, and serves pipelined requests in order.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& server, Loop& loop, tcp::socket socket, std::string remote_addr);
  // A connection dropped on a path that did not close it (an exception out of a completion)
  // must not stay on the list that the sweep walks.
  ~Connection();

  // On the loop's thread.
  void Start();

  tcp::socket& socket() { return socket_; }
  const ServerOptions& options() const;
  beast::flat_buffer& buffer() { return buffer_; }
  RequestParser& parser() { return *parser_; }
  // Part of the request body is still unread, so the connection cannot carry another request.
  bool body_unfinished() const { return parser_ && !parser_->is_done(); }
  // The server is stopping: this answer is the connection's last.
  bool last_answer() const;

  // Sends what the socket takes now and keeps the rest for the event loop to send once the
  // handler returned; waits only while the connection holds more than kSpoolBytes (or the
  // server's answer budget is spent), until io_timeout. `wait`: the bytes are sent before
  // it returns, after those kept before (the later pieces of a streamed answer, which is so
  // produced as the client takes it). False once a write failed or timed out: the
  // connection then ends without sending what it kept.
  template <class Buffers>
  bool Output(const Buffers& buffers, bool wait = false);
  // Sends `size` bytes of the file from its current offset with sendfile, after the bytes
  // kept before, as the client takes them (io_timeout from the last progress).
  enum class FileSent { kSent, kFailed, kUnsupported };
  FileSent SendFile(int fd, std::uint64_t size);
  // Output, then waits until the socket took every byte: for "100 Continue", which the
  // client waits for before it sends the body that the handler then reads.
  bool WriteSync(std::string_view data);

  // On the loop's thread: ends connections whose wait outlived its deadline, and idle ones
  // once the server is stopping.
  static void Sweep(Loop& loop, SteadyClock::time_point now, bool stopping);

 private:
  enum State { kIdle, kHeader, kBody, kBusy, kWriting, kDraining };
  enum class BodyStep { kMore, kDone, kTooLarge, kBad };

  void SetDeadline(State s, SteadyClock::time_point t);
  void ReadMore();
  void OnRead(error_code ec, std::size_t n);
  // Parses, reads bodies and runs handlers with what the buffer holds, until more bytes are
  // needed or the connection ends. On a loop thread.
  void Advance();
  // Feeds the buffer to the parser; false while the header is incomplete.
  bool ParseHeader(error_code& ec);
  // Decides how the body of the request whose header was read reaches the handler; false
  // when the header budget cannot hold the parsed header.
  bool BeginBody();
  // Moves body bytes from the buffer to the request's body.
  BodyStep FeedBody();
  // Waits for more of the header or the body; false when the budget refuses the bytes.
  bool WaitForMore();
  // Runs the handler; true when the connection stays open.
  bool ServeRequest();
  void EndRequest();
  // After an answer was sent whole: closes, waits for the next request, or returns true when
  // a pipelined one is in the buffer to serve now.
  bool NextRequest(bool keep);
  std::size_t pending() const { return out_bytes_; }
  // Keeps bytes to send after those kept before.
  void Keep(const char* data, std::size_t n);
  // The kept bytes as buffers, at most bufs.size() of them; how many it filled.
  std::size_t KeptBuffers(std::array<asio::const_buffer, 16>& bufs) const;
  // Drops the first n kept bytes, which the socket took.
  void Consume(std::size_t n);
  // Writes kept answer bytes until the socket is full; false on a write error.
  bool SendPending();
  // Waits for the client until at most `most` bytes are kept and the budget holds them.
  bool WaitForRoom(std::size_t most);
  // On the loop: sends the kept answer as the client takes it, within io_timeout (longer
  // for large answers, as for bodies), then goes on as NextRequest(keep) says.
  void DrainOutput(bool keep);
  void WriteMore(bool keep);
  void OnWritten(error_code ec, std::size_t n, bool keep);
  void OnHeaderError(error_code ec);
  void Reject(int status);
  void Close();
  void Unlink();
  void CloseGracefully();
  void Drain(std::size_t left);

  Server::Impl& server_;
  Loop& loop_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::string remote_addr_;
  std::string client_;  // the peer's address without the port: its share of the body budget
  BudgetShare header_share_;
  BudgetShare body_share_;
  // Answer bytes the socket did not take yet, in order: pieces as the handler wrote them
  // (small ones joined), of which the first is sent up to out_front_sent_.
  std::deque<std::string> out_;
  std::size_t out_front_sent_ = 0;
  std::size_t out_bytes_ = 0;
  BudgetShare out_share_;
  bool write_failed_ = false;
  std::size_t header_bytes_ = 0;  // of the request being read
  // The request body read by the loop; the reason it stopped short, if it did.
  std::string body_;
  std::optional<BodyError> body_error_;
  bool body_on_loop_ = false;      // false: the handler reads it (after "100 Continue")
  bool streams_body_ = false;      // holds one of the server's in-handler body readers
  bool continue_pending_ = false;  // the client waits for "100 Continue" before the body
  SteadyClock::time_point body_started_{};
  // Guards state_, deadline_ and cancelled_ (and the arming of a read) between the thread
  // that hands the connection back and the loop's sweep.
  std::mutex mu_;
  State state_ = kBusy;
  SteadyClock::time_point deadline_{};
  bool cancelled_ = false;  // the sweep ended the pending read
  bool closed_ = false;
  Connection* prev_ = nullptr;  // the loop's list, guarded by its list_mu
  Connection* next_ = nullptr;
  static thread_local char drain_[4096];
};

template <class Buffers>
bool Connection::Output(const Buffers& buffers, bool wait) {
  if (write_failed_) return false;
  beast::buffers_suffix<Buffers> rest(buffers);
  if (!SendPending()) return false;
  if (wait && !WaitForRoom(0)) return false;
  // Nothing kept: straight to the socket, in one gathered send where it takes it.
  const auto deadline = SteadyClock::now() + options().io_timeout;
  while (pending() == 0 && beast::buffer_bytes(rest) > 0) {
    error_code ec;
    std::size_t n = socket_.write_some(rest, ec);
    if (WouldBlock(ec)) {
      if (!wait) break;
      if (!WaitReady(socket_.native_handle(), POLLOUT, deadline)) {
        write_failed_ = true;
        return false;
      }
      continue;
    }
    if (ec) {
      write_failed_ = true;
      return false;
    }
    rest.consume(n);
  }
  for (auto b : beast::buffers_range_ref(rest)) Keep(static_cast<const char*>(b.data()), b.size());
  return WaitForRoom(kSpoolBytes);
}

}  // namespace http::detail

namespace http {

struct Server::Impl {
  using Loop = detail::Loop;

  Impl(const ServerOptions& o, Handler h);

  // At most `threads` handlers run at once; a loop's thread waits for a slot only when
  // that many are running.
  void EnterHandler();
  void LeaveHandler();
  // Lists a running handler for the monitor, and takes it off again.
  void Track(Loop& loop, detail::Running& r);
  void Untrack(Loop& loop, detail::Running& r);
  // Fires the stop signal of every running handler.
  void StopHandlers();

  detail::asio::io_context& ioc() { return accept_ioc; }
  void Accept();
  void OnAccept(detail::error_code ec, detail::tcp::socket socket, Loop& loop);
  void Sweep(Loop& loop);
  void StopLoops();
  // Runs the loop on this thread until stopped, or until it has a spare thread to give back.
  void Drive(Loop& loop);
  void Monitor();
  void WakeMonitor();
  // Stops handlers whose client left or whose deadline passed; `poll_peers`: also asks the
  // sockets whether their peers are gone.
  void CheckRunning(detail::SteadyClock::time_point now, bool poll_peers);

  ServerOptions options;
  Handler handler;
  std::vector<std::unique_ptr<Loop>> loops;
  detail::ThreadPool pool;
  const int handler_limit = options.threads > 0 ? options.threads : DefaultThreads();
  // Requests that asked for "100 Continue" read their bodies inside the handler; at most
  // this many at once, the others get "100 Continue" from the loop at once.
  const int stream_limit = std::max(1, handler_limit / 4);
  std::atomic<int> streams{0};
  std::atomic<int> handlers{0};
  std::mutex slots_mu;
  std::condition_variable slot_free;
  std::condition_variable monitor_cv;
  bool monitor_stop = false;  // guarded by mu
  // The monitor waits without a tick while no handler runs; guarded by mu for the wait,
  // read without it by handlers that start.
  std::atomic<bool> monitor_asleep{false};
  std::size_t next_loop = 0;  // round-robin accept; on the accept thread only
  // Accepting has a thread of its own, so that new connections never wait for a loop that
  // is inside a handler.
  detail::asio::io_context accept_ioc{1};
  std::optional<detail::tcp::acceptor> acceptor;
  std::optional<detail::asio::steady_timer> accept_timer;
  std::uint16_t port = 0;
  std::string where;  // the listen address as given, for messages

  detail::ByteBudget header_budget;
  detail::ByteBudget body_budget;
  detail::ClientBudget client_bodies;
  detail::ByteBudget answer_budget;
  std::atomic<int> connections{0};  // open, lingering ones included

  std::atomic<bool> stopped{false};
  std::atomic<bool> stopping{false};  // Shutdown() began: no new connections or requests
  std::mutex mu;
  std::condition_variable serving_done;
  bool serving = false;
  std::optional<core::Error> fatal;  // guarded by mu
};

}  // namespace http
