#include "http/server.hpp"

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/log.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

// Bodies up to this size are sent whole with Content-Length; beyond it the response streams.
constexpr std::size_t kStreamThreshold = 64 * 1024;
// Unread request body the server reads and drops to keep a connection open.
constexpr std::size_t kDiscardLimit = 1 << 20;
// After closing its side, the server reads what the peer still sends for a while, so the
// peer sees the answer and not a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 4 << 20;
// Pause before accepting again when the process is out of descriptors or memory.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
// How long every thread of a loop may be inside handlers before a spare thread joins it.
constexpr auto kStuckTick = std::chrono::milliseconds(2);

// True when the comma-separated header value lists the token.
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (core::EqualFoldASCII(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// The Date header value, computed once per second per thread.
const std::string& DateValue() {
  thread_local std::time_t cached_at = 0;
  thread_local std::string value;
  std::time_t now = std::time(nullptr);
  if (now != cached_at || value.empty()) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    value.assign(buf, n);
    cached_at = now;
  }
  return value;
}

// Header values must not split the response; line breaks become spaces.
void AppendClean(std::string& out, std::string_view s) {
  for (char c : s) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

bool NoBodyStatus(int status) { return status < 200 || status == 204 || status == 304; }

// Waits until the descriptor is ready or the deadline passes; false on time-out.
bool WaitReady(int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (r > 0) return true;
    // On poll errors other than EINTR the next socket call reports the fault.
    if (r < 0 && errno != EINTR) return true;
  }
}

bool WouldBlock(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Blocking reads on the non-blocking socket, bounded by a deadline, for beast's sync parser.
class DeadlineReader {
 public:
  DeadlineReader(tcp::socket& socket, SteadyClock::time_point deadline)
      : socket_(socket), deadline_(deadline) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    for (;;) {
      std::size_t n = socket_.read_some(buffers, ec);
      if (!WouldBlock(ec)) return n;
      if (!WaitReady(socket_.native_handle(), POLLIN, deadline_)) {
        ec = beast::error::timeout;
        return 0;
      }
    }
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  tcp::socket& socket_;
  SteadyClock::time_point deadline_;
};

// Writes every buffer (one gathered send where the socket takes it), waiting while the
// socket is full; false on failure or time-out.
template <class Buffers>
bool WriteAll(tcp::socket& socket, const Buffers& buffers, SteadyClock::time_point deadline) {
  beast::buffers_suffix<Buffers> rest(buffers);
  while (beast::buffer_bytes(rest) > 0) {
    error_code ec;
    std::size_t n = socket.write_some(rest, ec);
    if (WouldBlock(ec)) {
      if (!WaitReady(socket.native_handle(), POLLOUT, deadline)) return false;
      continue;
    }
    if (ec) return false;
    rest.consume(n);
  }
  return true;
}

class Connection;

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
  // The monitor's previous look, on its thread only.
  std::uint64_t seen_started = 0;
  bool seen_stuck = false;

  static constexpr std::uint32_t kBusy = 1u << 16;
  static int Free(std::uint32_t t) { return int(t & 0xffff) - int(t >> 16); }
};

// Spare threads, handed to loops whose every thread is held up by a handler.
class ThreadPool {
 public:
  // False when no spare thread waits.
  bool Assign(Loop* loop) {
    {
      std::lock_guard lock(mu_);
      if (stopped_ || idle_ <= static_cast<int>(assigned_.size())) return false;
      assigned_.push_back(loop);
    }
    cv_.notify_one();
    return true;
  }
  // Waits for a loop to help; nullptr once stopped.
  Loop* Take() {
    std::unique_lock lock(mu_);
    ++idle_;
    cv_.wait(lock, [&] { return stopped_ || !assigned_.empty(); });
    --idle_;
    if (stopped_) return nullptr;
    Loop* l = assigned_.front();
    assigned_.pop_front();
    return l;
  }
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  void Reset() {
    std::lock_guard lock(mu_);
    stopped_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Loop*> assigned_;
  int idle_ = 0;
  bool stopped_ = false;
};

}  // namespace

struct Server::Impl {
  Impl(const ServerOptions& o, Handler h) : options(o), handler(std::move(h)) {
    // One loop per handler thread, each run by one thread that also runs its handlers, with
    // no hand-off between threads per request: faster than one io_context shared by all
    // threads (its lock, strands and wake-ups), and far faster than handing each request to a
    // worker pool (a thread switch per request). A handler waiting on the database holds only
    // its own loop, so `threads` requests can wait on the database at once (one loop per CPU
    // instead reached about half the database's rate on a two-statement route). Handlers may
    // block for seconds (outside services), so a monitor gives a spare thread to a loop whose
    // threads have all been inside handlers for a tick (kStuckTick): a connection waits behind
    // another's handler only for that long, or while `threads` handlers run. There are
    // `threads` spares besides the loops' own threads, so one is always left while a handler
    // slot is.
    const int n = std::max(1, o.threads);
    for (int i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>());
  }

  // At most `threads` handlers run at once; a loop's thread waits for a slot only when
  // that many are running.
  void EnterHandler() {
    std::unique_lock lock(slots_mu, std::defer_lock);
    for (int n = handlers.load();;) {
      if (n < handler_limit) {
        if (handlers.compare_exchange_weak(n, n + 1)) return;
        continue;
      }
      if (!lock.owns_lock()) lock.lock();
      slot_free.wait_for(lock, kStuckTick);
      n = handlers.load();
    }
  }
  void LeaveHandler() {
    if (handlers.fetch_sub(1) == handler_limit) slot_free.notify_one();
  }

  asio::io_context& ioc() { return accept_ioc; }
  void Accept();
  void OnAccept(error_code ec, tcp::socket socket, Loop& loop);
  void Sweep(Loop& loop);
  void StopLoops() {
    accept_ioc.stop();
    for (auto& l : loops) l->ioc.stop();
    pool.Stop();
    {
      std::lock_guard lock(mu);
      monitor_stop = true;
    }
    monitor_cv.notify_all();
  }
  // Runs the loop on this thread until stopped, or until it has a spare thread to give back.
  void Drive(Loop& loop);
  void Monitor();

  ServerOptions options;
  Handler handler;
  std::vector<std::unique_ptr<Loop>> loops;
  ThreadPool pool;
  const int handler_limit = std::max(1, options.threads);
  std::atomic<int> handlers{0};
  std::mutex slots_mu;
  std::condition_variable slot_free;
  std::condition_variable monitor_cv;
  bool monitor_stop = false;  // guarded by mu
  std::size_t next_loop = 0;  // round-robin accept; on the accept thread only
  // Accepting has a thread of its own, so that new connections never wait for a loop that
  // is inside a handler.
  asio::io_context accept_ioc{1};
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_timer;
  std::uint16_t port = 0;
  std::string where;  // the listen address as given, for messages

  std::atomic<bool> stopped{false};
  std::mutex mu;
  std::condition_variable serving_done;
  bool serving = false;
  std::optional<core::Error> fatal;  // guarded by mu
};

namespace {

// The request parser with one more bound. Beast 1.74 stores a field in at most 64 KiB and
// throws out of the read for a longer one, which drops the connection unanswered; such a
// field is refused like an oversized header instead.
class RequestParser final : public bhttp::request_parser<bhttp::buffer_body> {
  static constexpr std::size_t kMaxField = 0xffff - 2;

  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     error_code& ec) override {
    if (name.size() > kMaxField || value.size() > kMaxField) {
      ec = bhttp::error::header_limit;
      return;
    }
    get().insert(f, name, value);
  }
};

// Streams the rest of the request body from the handler's thread.
class BodyStream final : public BodyReader {
 public:
  BodyStream(Connection& c, bool expect_continue) : c_(c), expect_continue_(expect_continue) {}
  std::expected<std::size_t, BodyError> Read(char* buf, std::size_t n) override;
  std::expected<std::size_t, BodyError> ReadUntil(char* buf, std::size_t n,
                                                  SteadyClock::time_point deadline);
  bool failed() const { return error_.has_value(); }
  bool continue_pending() const { return expect_continue_ && !continue_sent_; }

 private:
  Connection& c_;
  bool expect_continue_;
  bool continue_sent_ = false;
  std::optional<BodyError> error_;
};

// Buffers the response and writes it when the handler returns, or streams it once the
// handler flushes or the body outgrows kStreamThreshold.
class Response final : public ResponseWriter {
 public:
  Response(Connection& c, const BodyStream& body, bool head_request, unsigned version,
           bool keep_alive)
      : c_(c),
        body_reader_(body),
        head_request_(head_request),
        version_(version),
        close_(!keep_alive) {}

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  void Flush() override;

  // Completes the response after the handler returned.
  void Finish();
  // Replaces an unsent response by a 500 after the handler failed.
  void FailInternal();
  bool started() const { return sent_; }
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
  const BodyStream& body_reader_;
  bool head_request_;
  unsigned version_;
  bool close_;
  Headers header_;
  Headers sent_headers_;
  int status_ = 200;
  bool wrote_header_ = false;
  bool sent_ = false;
  bool failed_ = false;
  std::string body_;                   // written and not yet sent
  std::uint64_t head_body_bytes_ = 0;  // HEAD: what the body would have been
  Framing framing_ = Framing::kNone;
  std::uint64_t length_left_ = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& server, Loop& loop, tcp::socket socket, std::string remote_addr)
      : server_(server),
        loop_(loop),
        socket_(std::move(socket)),
        remote_addr_(std::move(remote_addr)) {}

  // A connection dropped on a path that did not close it (an exception out of a completion)
  // must not stay on the list that the sweep walks.
  ~Connection() {
    if (closed_) return;
    std::lock_guard lock(loop_.list_mu);
    Unlink();
  }

  // On the loop's thread.
  void Start() {
    error_code ec;
    socket_.non_blocking(true, ec);
    socket_.set_option(tcp::no_delay(true), ec);
    {
      std::lock_guard lock(loop_.list_mu);
      next_ = loop_.first;
      if (next_ != nullptr) next_->prev_ = this;
      loop_.first = this;
    }
    WaitRequest(SteadyClock::now());
  }

  tcp::socket& socket() { return socket_; }
  const ServerOptions& options() const { return server_.options; }
  beast::flat_buffer& buffer() { return buffer_; }
  RequestParser& parser() { return *parser_; }

  bool WriteSync(std::string_view data) {
    return WriteAll(socket(), asio::const_buffer(data.data(), data.size()),
                    SteadyClock::now() + options().io_timeout);
  }

  // On a loop thread: serves the request whose header was read, and any complete ones that
  // follow in the buffer, then hands the connection back to its loop.
  void Serve() {
    for (;;) {
      if (!ServeRequest()) {
        parser_.reset();
        auto self = shared_from_this();
        asio::post(loop_.ioc, [self] { self->CloseGracefully(); });
        return;
      }
      parser_.reset();
      if (buffer_.size() == 0) break;
      error_code ec;
      if (!ParseHeader(ec)) break;
      if (ec) {
        auto self = shared_from_this();
        asio::post(loop_.ioc, [self, ec] { self->OnHeaderError(ec); });
        return;
      }
    }
    // Back to the loop: the next request's first byte (or the rest of its header).
    std::lock_guard lock(mu_);
    if (parser_) {
      SetDeadline(kHeader, SteadyClock::now() + options().header_timeout);
    } else {
      // Long header buffers are not kept across idle waits.
      if (buffer_.capacity() > kIdleBuffer) buffer_.shrink_to_fit();
      SetDeadline(kIdle, SteadyClock::now() + options().idle_timeout);
    }
    ReadMore();
  }

  // On the loop's thread: ends connections whose wait outlived its deadline.
  static void Sweep(Loop& loop, SteadyClock::time_point now) {
    std::lock_guard list_lock(loop.list_mu);
    for (Connection* c = loop.first; c != nullptr; c = c->next_) {
      std::lock_guard lock(c->mu_);
      if (c->state_ != kBusy && c->deadline_ <= now) {
        error_code ec;
        c->socket_.cancel(ec);
        c->state_ = kBusy;  // cancelled once; the read's completion closes it
      }
    }
  }

 private:
  enum State { kIdle, kHeader, kBusy, kDraining };
  static constexpr std::size_t kIdleBuffer = 4096;

  void SetDeadline(State s, SteadyClock::time_point t) {
    state_ = s;
    deadline_ = t;
  }

  // Keep-alive wait for the first byte of the next request.
  void WaitRequest(SteadyClock::time_point now) {
    std::lock_guard lock(mu_);
    SetDeadline(kIdle, now + options().idle_timeout);
    ReadMore();
  }

  // A read (rather than a readiness wait) so data that came before the read was armed is
  // seen at once. Callers hold mu_.
  void ReadMore() {
    std::size_t room = buffer_.capacity() - buffer_.size();
    std::size_t want = std::clamp<std::size_t>(room, 1024, 65536);
    socket_.async_read_some(
        buffer_.prepare(want),
        [self = shared_from_this()](error_code ec, std::size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(error_code ec, std::size_t n) {
    std::unique_lock lock(mu_);
    if (ec) {
      lock.unlock();
      return Close();
    }
    buffer_.commit(n);
    if (state_ == kIdle) SetDeadline(kHeader, SteadyClock::now() + options().header_timeout);
    error_code perr;
    if (!ParseHeader(perr)) return ReadMore();
    state_ = kBusy;
    lock.unlock();
    if (perr) return OnHeaderError(perr);
    loop_.handlers_started.fetch_add(1, std::memory_order_relaxed);
    loop_.threads.fetch_add(Loop::kBusy);
    auto self = shared_from_this();  // the read's handler may hold the last reference
    server_.EnterHandler();
    Serve();
    server_.LeaveHandler();
    loop_.threads.fetch_sub(Loop::kBusy);
  }

  // Feeds the buffer to the parser; false while the header is incomplete.
  bool ParseHeader(error_code& ec) {
    if (!parser_) {
      parser_.emplace();
      parser_->header_limit(static_cast<std::uint32_t>(
          std::min<std::size_t>(options().max_header_bytes, UINT32_MAX)));
      // Bodies are streamed; their bounds are the handler's. (A disabled limit, boost::none,
      // wrongly refuses every Content-Length in this Beast version.)
      parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    }
    while (!parser_->is_header_done()) {
      std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) {
        ec = {};
        return false;
      }
      if (ec) return true;
      if (used == 0 && !parser_->is_header_done()) return false;
    }
    return true;
  }

  // On the loop's thread.
  void OnHeaderError(error_code ec) {
    if (ec == bhttp::error::header_limit) return Reject(431);
    Reject(400);
  }

  // Runs the handler; true when the connection stays open.
  bool ServeRequest() {
    auto& msg = parser_->get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    std::string_view target = req.target;
    // Absolute form ("http://host/path") carries the path after the authority.
    if (auto scheme = target.find("://");
        scheme != std::string_view::npos && target.substr(0, 1) != "/") {
      auto slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    auto q = target.find('?');
    req.raw_path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
    req.path = PercentDecode(req.raw_path, false);
    req.version = msg.version();
    for (const auto& f : msg) req.headers.Add(View(f.name_string()), View(f.value()));
    req.remote_addr = remote_addr_;
    req.max_body_bytes = options().max_body_bytes;

    bool expect_continue = msg.version() >= 11 && !parser_->is_done() &&
                           HasToken(req.headers.Get("Expect"), "100-continue");
    BodyStream body(*this, expect_continue);
    req.body = &body;
    Response w(*this, body, req.method == "HEAD", msg.version(), parser_->keep_alive());

    bool failed = false;
    std::string what;
    try {
      server_.handler(req, w);
    } catch (const std::exception& e) {
      failed = true;
      what = e.what();
    } catch (...) {
      failed = true;
      what = "unknown exception";
    }
    if (failed) {
      core::log::Error("http: handler failed",
                       {{"error", what}, {"method", req.method}, {"path", req.path}});
      if (!w.started()) w.FailInternal();
      return false;
    }
    w.Finish();
    if (w.must_close() || body.failed()) return false;
    if (parser_->is_done()) return true;
    // The handler left body unread: drop a bounded rest to keep the connection, unless the
    // client still waits for "100 Continue" and so will never send it.
    if (body.continue_pending()) return false;
    auto deadline = SteadyClock::now() + options().io_timeout;
    std::size_t total = 0;
    char scratch[16384];
    while (total <= kDiscardLimit) {
      auto n = body.ReadUntil(scratch, sizeof scratch, deadline);
      if (!n) return false;
      if (*n == 0) return true;
      total += *n;
    }
    return false;
  }

  void Reject(int status) {
    std::string text = fmt::format("{} {}", status, StatusText(status));
    std::string msg = fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
        "Connection: close\r\nDate: {}\r\n\r\n{}",
        text, text.size(), DateValue(), text);
    parser_.reset();
    WriteSync(msg);
    CloseGracefully();
  }

  // On the loop's thread.
  void Close() {
    if (closed_) return;
    closed_ = true;
    std::lock_guard lock(loop_.list_mu);
    Unlink();
    error_code ec;
    socket_.close(ec);
  }

  // Takes the connection off its loop's list; callers hold list_mu.
  void Unlink() {
    if (prev_ != nullptr) {
      prev_->next_ = next_;
    } else if (loop_.first == this) {
      loop_.first = next_;
    }
    if (next_ != nullptr) next_->prev_ = prev_;
    prev_ = next_ = nullptr;
  }

  // Closes our side and reads what the peer still sends for a while before closing, so
  // that an answer already sent is not lost to a reset. On the loop's thread.
  void CloseGracefully() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    buffer_.clear();
    buffer_.shrink_to_fit();
    {
      std::lock_guard lock(mu_);
      SetDeadline(kDraining, SteadyClock::now() + kLingerTime);
    }
    Drain(kLingerBytes);
  }

  void Drain(std::size_t left) {
    socket_.async_read_some(asio::buffer(drain_),
                            [self = shared_from_this(), left](error_code ec, std::size_t n) {
                              if (ec || n >= left) return self->Close();
                              self->Drain(left - n);
                            });
  }

  Server::Impl& server_;
  Loop& loop_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::string remote_addr_;
  // Guards state_ and deadline_ (and the arming of a read) between the worker that hands
  // the connection back and the loop's sweep.
  std::mutex mu_;
  State state_ = kBusy;
  SteadyClock::time_point deadline_{};
  bool closed_ = false;
  Connection* prev_ = nullptr;  // the loop's list, guarded by its list_mu
  Connection* next_ = nullptr;
  static thread_local char drain_[4096];
};

thread_local char Connection::drain_[4096];

std::expected<std::size_t, BodyError> BodyStream::Read(char* buf, std::size_t n) {
  return ReadUntil(buf, n, SteadyClock::now() + c_.options().io_timeout);
}

std::expected<std::size_t, BodyError> BodyStream::ReadUntil(char* buf, std::size_t n,
                                                            SteadyClock::time_point deadline) {
  if (error_) return std::unexpected(*error_);
  auto& parser = c_.parser();
  if (parser.is_done() || n == 0) return 0;
  if (expect_continue_ && !continue_sent_) {
    continue_sent_ = true;
    if (!c_.WriteSync("HTTP/1.1 100 Continue\r\n\r\n")) {
      error_ = BodyError::kIo;
      return std::unexpected(*error_);
    }
  }
  DeadlineReader reader(c_.socket(), deadline);
  auto& body = parser.get().body();
  for (;;) {
    body.data = buf;
    body.size = n;
    error_code ec;
    bhttp::read_some(reader, c_.buffer(), parser, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    std::size_t got = n - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec) {
      error_ = ec == beast::error::timeout ? BodyError::kTimeout : BodyError::kIo;
      return std::unexpected(*error_);
    }
    if (got > 0 || parser.is_done()) return got;
  }
}

void Response::WriteHeader(int status) {
  if (wrote_header_) return;
  wrote_header_ = true;
  status_ = status;
  sent_headers_ = header_;
}

bool Response::Write(std::string_view data) {
  if (!wrote_header_) WriteHeader(200);
  if (failed_) return false;
  if (data.empty()) return true;
  if (!body_allowed()) {
    if (head_request_) head_body_bytes_ += data.size();
    return true;
  }
  if (body_.size() + data.size() < kStreamThreshold) {
    body_.append(data);
    return true;
  }
  bool ok = Send(body_, data, false);
  body_.clear();
  return ok;
}

void Response::Flush() {
  if (!wrote_header_) WriteHeader(200);
  if (failed_) return;
  if (!sent_ || !body_.empty()) Send(body_, {}, false);
  body_.clear();
}

void Response::Finish() {
  if (!wrote_header_) WriteHeader(200);
  if (failed_) return;
  if (!sent_) {
    std::string head = BuildHead(true);
    std::string_view body = body_allowed() ? std::string_view(body_) : std::string_view();
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body)};
    if (!WriteAll(c_.socket(), bufs, SteadyClock::now() + c_.options().io_timeout)) {
      failed_ = true;
      close_ = true;
    }
    sent_ = true;
    body_.clear();
    return;
  }
  Send(body_, {}, true);
  body_.clear();
  if (framing_ == Framing::kLength && length_left_ > 0) close_ = true;
  if (framing_ == Framing::kUntilClose) close_ = true;
}

void Response::FailInternal() {
  header_.Clear();
  body_.clear();
  wrote_header_ = false;
  head_body_bytes_ = 0;
  close_ = true;
  http::Error(*this, "Internal Server Error", 500);
  Finish();
}

std::string Response::BuildHead(bool complete) {
  Headers& h = sent_headers_;
  h.Del("Transfer-Encoding");
  if (NoBodyStatus(status_)) {
    if (status_ != 304) h.Del("Content-Length");
  } else if (complete) {
    // HEAD keeps a length the handler declared without writing the body.
    if (!(head_request_ && head_body_bytes_ == 0 && h.Has("Content-Length"))) {
      h.Set("Content-Length",
            std::to_string(head_request_ ? head_body_bytes_ : std::uint64_t{body_.size()}));
    }
  } else {
    std::uint64_t declared = 0;
    std::string_view cl = h.Get("Content-Length");
    auto [ptr, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), declared);
    if (!cl.empty() && ec == std::errc() && ptr == cl.data() + cl.size()) {
      framing_ = Framing::kLength;
      length_left_ = declared;
    } else if (version_ >= 11) {
      h.Del("Content-Length");
      h.Set("Transfer-Encoding", "chunked");
      framing_ = Framing::kChunked;
    } else {
      h.Del("Content-Length");
      framing_ = Framing::kUntilClose;
      close_ = true;
    }
  }
  if (HasToken(h.Get("Connection"), "close")) close_ = true;
  // A body the server will not read to its end ends the connection; say so up front.
  if (!c_.parser().is_done()) {
    auto left = c_.parser().content_length_remaining();
    if (body_reader_.continue_pending() || (left && *left > kDiscardLimit)) close_ = true;
  }
  if (close_) {
    h.Set("Connection", "close");
  } else if (version_ < 11) {
    h.Set("Connection", "keep-alive");
  }
  if (!h.Has("Date")) h.Add("Date", DateValue());

  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status_, StatusText(status_));
  for (const auto& [k, v] : h) {
    if (k.empty()) continue;
    AppendClean(head, k);
    head += ": ";
    AppendClean(head, v);
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

bool Response::Send(std::string_view a, std::string_view b, bool last) {
  if (failed_) return false;
  std::string head;
  if (!sent_) {
    head = BuildHead(false);
    sent_ = true;
  }
  bool ok = true;
  if (!body_allowed()) {
    a = b = {};
    last = false;
  } else if (framing_ == Framing::kLength) {
    auto clip = [&](std::string_view& s) {
      if (s.size() > length_left_) {
        s = s.substr(0, length_left_);
        ok = false;  // more than the declared length: the rest is dropped
      }
      length_left_ -= s.size();
    };
    clip(a);
    clip(b);
    if (!ok) close_ = true;
  }
  std::string chunk_head;
  std::string_view chunk_tail;
  if (framing_ == Framing::kChunked && body_allowed()) {
    std::size_t n = a.size() + b.size();
    if (n > 0) {
      chunk_head = fmt::format("{:x}\r\n", n);
      chunk_tail = last ? "\r\n0\r\n\r\n" : "\r\n";
    } else if (last) {
      chunk_tail = "0\r\n\r\n";
    }
  }
  std::array<asio::const_buffer, 5> bufs{
      asio::buffer(head), asio::buffer(chunk_head), asio::buffer(a.data(), a.size()),
      asio::buffer(b.data(), b.size()), asio::buffer(chunk_tail.data(), chunk_tail.size())};
  if (!WriteAll(c_.socket(), bufs, SteadyClock::now() + c_.options().io_timeout)) {
    failed_ = true;
    close_ = true;
    return false;
  }
  return ok;
}

bool IsTransientAcceptError(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::interrupted || ec == asio::error::connection_reset ||
         ec == asio::error::try_again || ec == asio::error::would_block || ec.value() == ENFILE ||
         ec.value() == EPROTO || ec.value() == EPERM;
}

}  // namespace

void Server::Impl::Accept() {
  Loop& loop = *loops[next_loop];
  next_loop = (next_loop + 1) % loops.size();
  acceptor->async_accept(loop.ioc, [this, &loop](error_code ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket), loop);
  });
}

void Server::Impl::OnAccept(error_code ec, tcp::socket socket, Loop& loop) {
  if (stopped) return;
  if (ec) {
    if (IsTransientAcceptError(ec)) {
      core::log::Warn("http: accept failed", {{"error", ec.message()}});
      accept_timer->expires_after(kAcceptBackoff);
      accept_timer->async_wait([this](error_code) {
        if (!stopped) Accept();
      });
      return;
    }
    {
      std::lock_guard lock(mu);
      fatal = core::Error(core::ErrorKind::kUnavailable,
                          fmt::format("accept tcp {}: {}", where, LowerFirst(ec.message())));
    }
    StopLoops();
    return;
  }
  error_code peer_ec;
  tcp::endpoint peer = socket.remote_endpoint(peer_ec);
  if (!peer_ec) {
    auto c = std::make_shared<Connection>(*this, loop, std::move(socket), FormatEndpoint(peer));
    asio::post(loop.ioc, [c] { c->Start(); });
  }
  Accept();
}

void Server::Impl::Sweep(Loop& loop) {
  using std::chrono::milliseconds;
  auto shortest = std::min({options.header_timeout, options.idle_timeout,
                            std::chrono::duration_cast<milliseconds>(kLingerTime)});
  auto every = std::clamp(shortest / 4, milliseconds(10), milliseconds(250));
  loop.sweep_timer.expires_after(every);
  loop.sweep_timer.async_wait([this, &loop](error_code ec) {
    if (ec || stopped) return;
    Connection::Sweep(loop, SteadyClock::now());
    Sweep(loop);
  });
}

void Server::Impl::Drive(Loop& loop) {
  for (;;) {
    try {
      if (loop.ioc.run_one() == 0) break;
    } catch (const std::exception& e) {
      core::log::Error("http: event loop failed", {{"error", e.what()}});
    }
    if (loop.ioc.stopped()) break;
    // With more than one thread free on this loop, this one goes back to the spares.
    auto t = loop.threads.load();
    while (Loop::Free(t) > 1) {
      if (loop.threads.compare_exchange_weak(t, t - 1)) return;
    }
  }
  loop.threads.fetch_sub(1);
}

void Server::Impl::Monitor() {
  std::unique_lock lock(mu);
  while (!monitor_stop) {
    monitor_cv.wait_for(lock, kStuckTick);
    for (auto& l : loops) {
      auto t = l->threads.load();
      auto started = l->handlers_started.load(std::memory_order_relaxed);
      // Stuck: no thread free now and at the last look, and no handler started since.
      bool stuck = Loop::Free(t) <= 0;
      if (stuck && l->seen_stuck && started == l->seen_started) {
        Loop* loop = l.get();
        if (pool.Assign(loop)) stuck = false;
      } else if (Loop::Free(t) > 1) {
        // Wakes an idle thread of the loop so that it sees it can leave.
        asio::post(l->ioc, [] {});
      }
      l->seen_stuck = stuck;
      l->seen_started = started;
    }
  }
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  Stop();
  std::unique_lock lock(impl_->mu);
  impl_->serving_done.wait(lock, [&] { return !impl_->serving; });
}

core::Result<std::unique_ptr<Server>> Server::Listen(const ServerOptions& options,
                                                     Handler handler) {
  auto impl = std::make_unique<Impl>(options, std::move(handler));
  impl->acceptor.emplace(impl->ioc());
  impl->accept_timer.emplace(impl->ioc());
  bool v6_literal = options.address.find(':') != std::string::npos;
  impl->where = v6_literal ? fmt::format("[{}]:{}", options.address, options.port)
                           : fmt::format("{}:{}", options.address, options.port);
  auto fail = [&](core::ErrorKind kind, std::string_view why) {
    return core::Fail(kind, fmt::format("listen tcp {}: {}", impl->where, why));
  };

  std::uint16_t port = 0;
  const std::string& p = options.port;
  auto [ptr, perr] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (p.empty() || perr != std::errc() || ptr != p.data() + p.size()) {
    return fail(core::ErrorKind::kInvalid, "invalid port");
  }

  std::vector<tcp::endpoint> candidates;
  if (options.address.empty()) {
    candidates.emplace_back(asio::ip::address_v6::any(), port);
    candidates.emplace_back(asio::ip::address_v4::any(), port);
  } else {
    error_code ec;
    auto addr = asio::ip::make_address(options.address, ec);
    if (!ec) {
      candidates.emplace_back(addr, port);
    } else {
      tcp::resolver resolver(impl->ioc());
      auto results = resolver.resolve(options.address, options.port, ec);
      if (ec || results.empty()) {
        return fail(core::ErrorKind::kInvalid, LowerFirst(ec ? ec.message() : "no address"));
      }
      for (const auto& r : results) candidates.push_back(r.endpoint());
    }
  }

  error_code ec;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    bool last = i + 1 == candidates.size();
    auto& acc = *impl->acceptor;
    error_code ignored;
    if (acc.is_open()) acc.close(ignored);
    acc.open(ep.protocol(), ec);
    if (!ec && ep.address().is_v6()) acc.set_option(asio::ip::v6_only(false), ignored);
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) break;
    // Without IPv6 on the host, every interface means every IPv4 interface.
    bool no_family = ec == asio::error::address_family_not_supported ||
                     ec == boost::system::errc::address_not_available ||
                     ec == asio::error::operation_not_supported;
    if (last || !(options.address.empty() && no_family)) break;
  }
  if (ec) return fail(core::ErrorKind::kUnavailable, LowerFirst(ec.message()));
  impl->port = impl->acceptor->local_endpoint(ec).port();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const { return impl_->port; }

core::Status Server::Serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->serving) return core::Fail(core::ErrorKind::kInternal, "http: already serving");
    impl_->serving = true;
  }
  if (!impl_->stopped) {
    impl_->pool.Reset();
    {
      std::lock_guard lock(impl_->mu);
      impl_->monitor_stop = false;
    }
    impl_->Accept();
    auto accept = [this] {
      for (;;) {
        try {
          impl_->accept_ioc.run();
          return;
        } catch (const std::exception& e) {
          core::log::Error("http: accept loop failed", {{"error", e.what()}});
        }
      }
    };
    // Each thread drives a loop while needed there, then waits as a spare.
    auto work = [this](Loop* l) {
      if (l != nullptr) impl_->Drive(*l);
      while ((l = impl_->pool.Take()) != nullptr) {
        l->threads.fetch_add(1);
        impl_->Drive(*l);
      }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(accept);
    for (auto& loop : impl_->loops) {
      impl_->Sweep(*loop);
      loop->threads.fetch_add(1);
      if (loop != impl_->loops.front()) threads.emplace_back(work, loop.get());
    }
    for (int i = 0; i < impl_->handler_limit; ++i) threads.emplace_back(work, nullptr);
    threads.emplace_back([this] { impl_->Monitor(); });
    // A stop on any path (Stop(), a fatal accept error) stops every loop and the pool.
    if (!impl_->stopped) work(impl_->loops.front().get());
    impl_->StopLoops();
    for (auto& t : threads) t.join();
  }
  error_code ignored;
  impl_->acceptor->close(ignored);
  std::optional<core::Error> fatal;
  {
    std::lock_guard lock(impl_->mu);
    fatal = impl_->fatal;
    impl_->serving = false;
  }
  impl_->serving_done.notify_all();
  if (fatal) return core::Fail(*fatal);
  return {};
}

void Server::Stop() {
  impl_->stopped = true;
  impl_->StopLoops();
}

}  // namespace http
