// The connection state machine: waiting for a request, reading its header and its body on
// the event loop, running the handler, and closing.
#include <fmt/format.h>
#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <span>

#include "core/cancel.hpp"
#include "core/context.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "http/date.hpp"
#include "http/server_internal.hpp"

namespace http::detail {
namespace {

constexpr std::size_t kIdleBuffer = 4096;
// The largest body the connection reads for a handler.
std::size_t BodyLimit(const ServerOptions& o) {
  return std::max(o.max_body_bytes, o.max_upload_bytes);
}

// Body bytes moved from the read buffer to the request body in one step.
constexpr std::size_t kBodyStep = 64 * 1024;
// File bytes given to one sendfile call: large enough to keep the socket full, small enough
// that a stopped request is seen soon.
constexpr std::uint64_t kSendFileStep = 4 * 1024 * 1024;

// Calls fn(data, size) with the rest of the request body, read from the socket as needed,
// until the deadline; bytes already in the buffer come first.
std::expected<std::size_t, BodyError> ReadParserBody(tcp::socket& socket,
                                                     beast::flat_buffer& buffer,
                                                     RequestParser& parser, char* buf,
                                                     std::size_t n,
                                                     SteadyClock::time_point deadline) {
  auto& body = parser.get().body();
  for (;;) {
    body.data = buf;
    body.size = n;
    error_code ec;
    std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == bhttp::error::need_buffer) ec = {};
    std::size_t got = n - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec && ec != bhttp::error::need_more) return std::unexpected(BodyError::kIo);
    if (got > 0 || parser.is_done()) return got;
    if (ec != bhttp::error::need_more && used > 0) continue;
    // The buffer is used up: wait for the socket.
    for (;;) {
      // Large reads move bulk bodies (uploads) in fewer steps.
      std::size_t want = std::clamp<std::size_t>(n, 16384, 65536);
      std::size_t read = socket.read_some(buffer.prepare(want), ec);
      if (!WouldBlock(ec)) {
        if (ec) return std::unexpected(BodyError::kIo);
        buffer.commit(read);
        break;
      }
      if (!WaitReady(socket.native_handle(), POLLIN, deadline)) {
        return std::unexpected(BodyError::kTimeout);
      }
    }
  }
}

// A body may take a second longer for each body_min_rate bytes it has sent, so that large
// bodies are held to a minimum rate rather than to one fixed time.
SteadyClock::duration BodyAllowance(std::uint64_t bytes, const ServerOptions& o) {
  return std::chrono::duration_cast<SteadyClock::duration>(
      std::chrono::duration<double>(double(bytes) / double(o.body_min_rate)));
}

// A route's extension of its request's deadline, which the monitor reads under the loop's
// lock of its running handlers.
class RunningDeadline final : public DeadlineControl {
 public:
  RunningDeadline(Loop& loop, Running& running) : loop_(loop), running_(running) {}
  void Extend(std::chrono::steady_clock::duration extra) override {
    std::lock_guard lock(loop_.running_mu);
    running_.deadline += extra;
  }

 private:
  Loop& loop_;
  Running& running_;
};

// The address of "ip:port" or "[ip]:port".
std::string WithoutPort(const std::string& endpoint) {
  if (endpoint.starts_with('[')) return endpoint.substr(1, endpoint.find(']') - 1);
  return endpoint.substr(0, endpoint.rfind(':'));
}

}  // namespace

bool ClientBudget::Take(const std::string& client, std::size_t n) {
  std::lock_guard lock(mu_);
  std::size_t& used = used_[client];
  if (n > per_client_ || used > per_client_ - n) {
    if (used == 0) used_.erase(client);
    return false;
  }
  used += n;
  return true;
}

void ClientBudget::Give(const std::string& client, std::size_t n) {
  std::lock_guard lock(mu_);
  auto it = used_.find(client);
  if (it == used_.end()) return;
  it->second -= std::min(it->second, n);
  if (it->second == 0) used_.erase(it);
}

void RequestParser::on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                                  error_code& ec) {
  if (name.size() > kMaxField || value.size() > kMaxField) {
    ec = bhttp::error::header_limit;
    return;
  }
  // A final coding other than chunked leaves the body's end unknown, and the bytes after
  // the header would be read as the next request.
  if (f == bhttp::field::transfer_encoding) {
    std::string_view last = View(value);
    if (auto comma = last.rfind(','); comma != std::string_view::npos) {
      last.remove_prefix(comma + 1);
    }
    while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
    while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
    if (!core::EqualFoldASCII(last, "chunked")) {
      ec = bhttp::error::bad_transfer_encoding;
      return;
    }
  }
  if (f == bhttp::field::host && ++hosts_ > 1) {
    ec = bhttp::error::bad_field;
    return;
  }
  get().insert(f, name, value);
}

void RequestParser::on_header_impl(error_code& ec) {
  // Every HTTP/1.1 request names its host once.
  if (get().version() >= 11 && hosts_ == 0) {
    ec = bhttp::error::bad_field;
    return;
  }
  ec = {};
}

std::expected<std::size_t, BodyError> BufferedBody::Read(char* buf, std::size_t n) {
  if (!data_.empty()) {
    std::size_t k = std::min(n, data_.size());
    std::memcpy(buf, data_.data(), k);
    data_.remove_prefix(k);
    return k;
  }
  if (error_) return std::unexpected(*error_);
  return 0;
}

std::expected<std::size_t, BodyError> BodyStream::Read(char* buf, std::size_t n) {
  if (error_) return std::unexpected(*error_);
  if (!c_.body_unfinished() || n == 0) return 0;
  if (!continue_sent_) {
    continue_sent_ = true;
    if (!c_.WriteSync("HTTP/1.1 100 Continue\r\n\r\n")) {
      error_ = BodyError::kIo;
      return std::unexpected(*error_);
    }
  }
  // Like bodies read by the loop: one deadline, later with each byte sent.
  auto deadline = start_ + c_.options().io_timeout + BodyAllowance(read_, c_.options());
  auto got = ReadParserBody(c_.socket(), c_.buffer(), c_.parser(), buf, n, deadline);
  if (!got) {
    error_ = got.error();
    return got;
  }
  read_ += *got;
  if (request_ != nullptr) {
    const auto timeout = c_.options().request_timeout;
    auto earned = start_ + timeout + BodyAllowance(read_, c_.options());
    auto want = std::min(SteadyClock::now() + timeout, earned);
    auto have = request_->ctx.cancel.deadline;
    if (want > have) request_->ExtendDeadline(want - have);
  }
  return got;
}

std::string_view TargetPath(std::string_view target) {
  // Absolute form ("http://host/path") carries the path after the authority.
  if (auto scheme = target.find("://");
      scheme != std::string_view::npos && target.substr(0, 1) != "/") {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return target.substr(0, target.find('?'));
}

Connection::Connection(Server::Impl& server, Loop& loop, tcp::socket socket,
                       std::string remote_addr)
    : server_(server),
      loop_(loop),
      socket_(std::move(socket)),
      remote_addr_(std::move(remote_addr)),
      client_(WithoutPort(remote_addr_)),
      header_share_(server.header_budget),
      body_share_(server.body_budget, &server.client_bodies, &client_),
      out_share_(server.answer_budget) {
  server_.connections.fetch_add(1);
}

Connection::~Connection() {
  if (streams_body_) server_.streams.fetch_sub(1);
  server_.connections.fetch_sub(1);
  if (closed_) return;
  std::lock_guard lock(loop_.list_mu);
  Unlink();
}

const ServerOptions& Connection::options() const { return server_.options; }

bool Connection::last_answer() const { return server_.stopping.load(std::memory_order_relaxed); }

void Connection::Start() {
  error_code ec;
  socket_.non_blocking(true, ec);
  socket_.set_option(tcp::no_delay(true), ec);
  {
    std::lock_guard lock(loop_.list_mu);
    next_ = loop_.first;
    if (next_ != nullptr) next_->prev_ = this;
    loop_.first = this;
  }
  std::lock_guard lock(mu_);
  SetDeadline(kIdle, SteadyClock::now() + options().idle_timeout);
  ReadMore();
}

bool Connection::WriteSync(std::string_view data) {
  if (!Output(asio::const_buffer(data.data(), data.size()))) return false;
  const auto deadline = SteadyClock::now() + options().io_timeout;
  while (pending() > 0) {
    if (!WaitReady(socket_.native_handle(), POLLOUT, deadline)) {
      write_failed_ = true;
      return false;
    }
    if (!SendPending()) return false;
  }
  return true;
}

Connection::FileSent Connection::SendFile(int fd, std::uint64_t size) {
  if (write_failed_ || !SendPending() || !WaitForRoom(0)) return FileSent::kFailed;
  auto deadline = SteadyClock::now() + options().io_timeout;
  bool began = false;
  while (size > 0) {
    // A stopped request ends the transfer between steps, as the copy would.
    if (core::CurrentCancel().Stopped()) {
      write_failed_ = true;
      return FileSent::kFailed;
    }
    ssize_t n = ::sendfile(socket_.native_handle(), fd, nullptr,
                           static_cast<std::size_t>(std::min(size, kSendFileStep)));
    if (n > 0) {
      began = true;
      size -= std::uint64_t(n);
      deadline = SteadyClock::now() + options().io_timeout;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitReady(socket_.native_handle(), POLLOUT, deadline)) {
        write_failed_ = true;
        return FileSent::kFailed;
      }
      continue;
    }
    if (n < 0 && !began && (errno == EINVAL || errno == ENOSYS)) return FileSent::kUnsupported;
    // The client went away, or the file ended before the declared length: either way the
    // body cannot be completed and the connection ends.
    write_failed_ = true;
    return FileSent::kFailed;
  }
  return FileSent::kSent;
}

void Connection::Keep(const char* data, std::size_t n) {
  if (n == 0) return;
  // Chunk heads and tails join the piece before them.
  if (!out_.empty() && out_.back().size() + n <= kFreeBufferBytes) {
    out_.back().append(data, n);
  } else {
    out_.emplace_back(data, n);
  }
  out_bytes_ += n;
}

std::size_t Connection::KeptBuffers(std::array<asio::const_buffer, 16>& bufs) const {
  std::size_t k = 0;
  for (auto it = out_.begin(); it != out_.end() && k < bufs.size(); ++it, ++k) {
    std::size_t skip = k == 0 ? out_front_sent_ : 0;
    bufs[k] = asio::const_buffer(it->data() + skip, it->size() - skip);
  }
  return k;
}

void Connection::Consume(std::size_t n) {
  out_bytes_ -= n;
  while (n > 0) {
    std::size_t left = out_.front().size() - out_front_sent_;
    if (n < left) {
      out_front_sent_ += n;
      return;
    }
    n -= left;
    out_.pop_front();
    out_front_sent_ = 0;
  }
}

bool Connection::SendPending() {
  std::array<asio::const_buffer, 16> bufs;
  while (pending() > 0) {
    error_code ec;
    std::size_t k = KeptBuffers(bufs);
    std::size_t n = socket_.write_some(std::span(bufs.data(), k), ec);
    if (WouldBlock(ec)) break;
    if (ec) {
      write_failed_ = true;
      return false;
    }
    Consume(n);
  }
  if (pending() == 0) out_share_.Resize(0);
  return true;
}

bool Connection::WaitForRoom(std::size_t most) {
  const auto deadline = SteadyClock::now() + options().io_timeout;
  while (pending() > most || !out_share_.Resize(pending())) {
    if (!WaitReady(socket_.native_handle(), POLLOUT, deadline)) {
      write_failed_ = true;
      return false;
    }
    if (!SendPending()) return false;
  }
  return true;
}

void Connection::DrainOutput(bool keep) {
  std::lock_guard lock(mu_);
  // Like a body: one deadline, later by a second for each body_min_rate bytes.
  SetDeadline(kWriting,
              SteadyClock::now() + options().io_timeout + BodyAllowance(pending(), options()));
  WriteMore(keep);
}

// Callers hold mu_.
void Connection::WriteMore(bool keep) {
  std::array<asio::const_buffer, 16> bufs;
  std::size_t k = KeptBuffers(bufs);
  // The kept pieces stay in place until the write completes: nothing else touches them.
  socket_.async_write_some(std::span(bufs.data(), k),
                           [self = shared_from_this(), keep](error_code ec, std::size_t n) {
                             self->OnWritten(ec, n, keep);
                           });
}

void Connection::OnWritten(error_code ec, std::size_t n, bool keep) {
  std::unique_lock lock(mu_);
  if (ec || cancelled_) {
    // A write error, or the client did not take the answer in time.
    state_ = kBusy;
    lock.unlock();
    return Close();
  }
  Consume(n);
  if (pending() > 0) return WriteMore(keep);
  state_ = kBusy;
  lock.unlock();
  SendPending();
  if (NextRequest(keep)) Advance();
}

void Connection::Sweep(Loop& loop, SteadyClock::time_point now, bool stopping) {
  std::lock_guard list_lock(loop.list_mu);
  for (Connection* c = loop.first; c != nullptr; c = c->next_) {
    std::lock_guard lock(c->mu_);
    if (c->state_ == kBusy || c->cancelled_) continue;
    if (c->deadline_ <= now || (stopping && c->state_ == kIdle)) {
      error_code ec;
      c->socket_.cancel(ec);
      c->cancelled_ = true;  // once; the read's completion acts on it
    }
  }
}

void Connection::SetDeadline(State s, SteadyClock::time_point t) {
  state_ = s;
  deadline_ = t;
  cancelled_ = false;
}

// A read (rather than a readiness wait) so data that came before the read was armed is
// seen at once. Callers hold mu_.
void Connection::ReadMore() {
  std::size_t room = buffer_.capacity() - buffer_.size();
  std::size_t want = std::clamp<std::size_t>(room, 1024, 65536);
  socket_.async_read_some(
      buffer_.prepare(want),
      [self = shared_from_this()](error_code ec, std::size_t n) { self->OnRead(ec, n); });
}

void Connection::OnRead(error_code ec, std::size_t n) {
  std::unique_lock lock(mu_);
  if (ec) {
    // A body that outlived its deadline still gets an answer, from the handler.
    bool body_late = state_ == kBody && cancelled_ && ec == asio::error::operation_aborted;
    state_ = kBusy;
    lock.unlock();
    if (!body_late) return Close();
    body_error_ = BodyError::kTimeout;
    return Advance();
  }
  buffer_.commit(n);
  if (state_ == kIdle) SetDeadline(kHeader, SteadyClock::now() + options().header_timeout);
  state_ = kBusy;
  lock.unlock();
  Advance();
}

void Connection::Advance() {
  auto self = shared_from_this();  // the read's handler may hold the last reference
  for (;;) {
    if (!parser_ || !parser_->is_header_done()) {
      error_code ec;
      if (!ParseHeader(ec)) {
        if (!WaitForMore()) return Reject(431);
        return;
      }
      if (ec) return OnHeaderError(ec);
      if (!BeginBody()) return Reject(431);
    }
    if (body_on_loop_ && !body_error_ && !parser_->is_done()) {
      switch (FeedBody()) {
        case BodyStep::kMore:
          if (!WaitForMore()) return Reject(503);
          return;
        case BodyStep::kTooLarge:
          body_error_ = BodyError::kTooLarge;
          break;
        case BodyStep::kBad:
          body_error_ = BodyError::kIo;
          break;
        case BodyStep::kDone:
          break;
      }
    }
    loop_.handlers_started.fetch_add(1, std::memory_order_relaxed);
    loop_.threads.fetch_add(Loop::kBusy);
    server_.EnterHandler();
    core::SetBeforeWait(&Loop::HandOff, &loop_);
    bool keep = ServeRequest();
    core::SetBeforeWait(nullptr, nullptr);
    server_.LeaveHandler();
    loop_.threads.fetch_sub(Loop::kBusy);
    EndRequest();
    if (write_failed_) return Close();
    // The next request waits until the client took this answer: one that does not read
    // holds the connection's answer, not a handler.
    if (pending() > 0) return DrainOutput(keep);
    if (!NextRequest(keep)) return;
  }
}

bool Connection::NextRequest(bool keep) {
  auto self = shared_from_this();
  if (!keep) {
    asio::post(loop_.ioc, [self] { self->CloseGracefully(); });
    return false;
  }
  if (buffer_.size() == 0) {
    // Back to the loop: the next request's first byte. The read is armed after the loop's
    // other ready work, so that it usually finds the client's next request there instead
    // of costing a failed read (the socket is rarely readable right after the answer).
    std::lock_guard lock(mu_);
    // Long header buffers are not kept across idle waits.
    if (buffer_.capacity() > kIdleBuffer) buffer_.shrink_to_fit();
    SetDeadline(kIdle, SteadyClock::now() + options().idle_timeout);
    asio::post(loop_.ioc, [self] {
      std::unique_lock lock(self->mu_);
      if (!self->cancelled_) return self->ReadMore();
      // The sweep ended the wait before the read was armed.
      lock.unlock();
      self->Close();
    });
    return false;
  }
  // A pipelined request follows: its header time starts now.
  std::lock_guard lock(mu_);
  SetDeadline(kHeader, SteadyClock::now() + options().header_timeout);
  state_ = kBusy;
  return true;
}

bool Connection::WaitForMore() {
  std::lock_guard lock(mu_);
  if (state_ == kBody || (parser_ && parser_->is_header_done())) {
    // One deadline for the whole body, later with each byte sent.
    SetDeadline(kBody,
                body_started_ + options().io_timeout + BodyAllowance(body_.size(), options()));
    // Charged with what arrived, not with what the header declared.
    if (!body_share_.Resize(body_.size())) return false;
  } else {
    // A header stays in the read buffer until it is complete: the buffer's size after the
    // next read is what the header holds.
    std::size_t want = std::clamp<std::size_t>(buffer_.capacity() - buffer_.size(), 1024, 65536);
    std::size_t grown = buffer_.capacity() >= buffer_.size() + want
                            ? buffer_.capacity()
                            : std::max(2 * buffer_.size(), buffer_.size() + want);
    if (!header_share_.Resize(grown)) return false;
    state_ = kHeader;
  }
  ReadMore();
  return true;
}

bool Connection::ParseHeader(error_code& ec) {
  if (!parser_) {
    parser_.emplace();
    parser_->header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(options().max_header_bytes, UINT32_MAX)));
    // Bodies are bounded here, not by the parser. (A disabled limit, boost::none, wrongly
    // refuses every Content-Length in this Beast version.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    header_bytes_ = 0;
  }
  while (!parser_->is_header_done()) {
    std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    header_bytes_ += used;
    if (ec == bhttp::error::need_more) {
      ec = {};
      return false;
    }
    if (ec) return true;
    if (used == 0 && !parser_->is_header_done()) return false;
  }
  return true;
}

bool Connection::BeginBody() {
  // The parsed fields stay until the request ends; a long header's read buffer does not.
  if (buffer_.capacity() > kIdleBuffer && buffer_.capacity() > 2 * buffer_.size()) {
    buffer_.shrink_to_fit();
  }
  if (!header_share_.Resize(header_bytes_)) return false;
  body_on_loop_ = true;
  continue_pending_ = false;
  body_error_.reset();
  if (parser_->is_done()) return true;
  const auto& msg = parser_->get();
  if (options().refused_unread &&
      options().refused_unread(View(msg.method_string()), TargetPath(View(msg.target())),
                               View(msg[bhttp::field::authorization]))) {
    // Answered without the body, which is never read: the connection ends after it.
    body_error_ = BodyError::kIo;
    return true;
  }
  bool expect_continue =
      msg.version() >= 11 && HasToken(View(msg[bhttp::field::expect]), "100-continue");
  body_started_ = SteadyClock::now();
  if (options().streams_body &&
      options().streams_body(View(msg.method_string()), TargetPath(View(msg.target())))) {
    // The handler reads it as it arrives and bounds it itself; its route's bulkhead bounds
    // how many do so at once.
    body_on_loop_ = false;
    continue_pending_ = expect_continue;
    return true;
  }
  auto length = parser_->content_length();
  if (length && *length > BodyLimit(options())) {
    // Refused unread: the handler answers at once and the connection closes after it.
    body_error_ = BodyError::kTooLarge;
    return true;
  }
  if (expect_continue) {
    // The client sends the body only once asked to: the handler may answer without it.
    // Such bodies are read by the handler, so only a few may be at once.
    if (server_.streams.fetch_add(1) < server_.stream_limit) {
      streams_body_ = true;
      body_on_loop_ = false;
      continue_pending_ = true;
      return true;
    }
    server_.streams.fetch_sub(1);
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!Output(asio::const_buffer(kContinue.data(), kContinue.size()))) {
      body_error_ = BodyError::kIo;
    }
  }
  // Room grows with what arrives: a declared length costs nothing until it is sent.
  if (length) body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kBodyStep)));
  return true;
}

Connection::BodyStep Connection::FeedBody() {
  auto& p = *parser_;
  auto& b = p.get().body();
  const std::size_t limit = BodyLimit(options());
  while (!p.is_done()) {
    if (body_.size() > limit) return BodyStep::kTooLarge;
    std::size_t old = body_.size();
    std::size_t room = std::min(kBodyStep, limit + 1 - old);
    body_.resize(old + room);
    b.data = body_.data() + old;
    b.size = room;
    error_code ec;
    std::size_t used = p.put(buffer_.data(), ec);
    buffer_.consume(used);
    std::size_t got = room - b.size;
    body_.resize(old + got);
    b.data = nullptr;
    b.size = 0;
    if (ec == bhttp::error::need_buffer) continue;
    if (ec == bhttp::error::need_more) return BodyStep::kMore;
    if (ec) return BodyStep::kBad;
    if (used == 0 && got == 0 && !p.is_done()) return BodyStep::kMore;
  }
  return body_.size() > limit ? BodyStep::kTooLarge : BodyStep::kDone;
}

void Connection::EndRequest() {
  parser_.reset();
  if (body_.capacity() > kFreeBufferBytes) {
    std::string().swap(body_);
  } else {
    body_.clear();
  }
  body_error_.reset();
  body_share_.Resize(0);
  header_share_.Resize(0);
  if (streams_body_) {
    streams_body_ = false;
    server_.streams.fetch_sub(1);
  }
}

void Connection::OnHeaderError(error_code ec) {
  if (ec == bhttp::error::header_limit) return Reject(431);
  Reject(400);
}

bool Connection::ServeRequest() {
  auto& msg = parser_->get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  std::string_view path = TargetPath(req.target);
  req.raw_path = std::string(path);
  // The query follows the path (an absolute form without a path has none).
  const char* end = req.target.data() + req.target.size();
  if (path.data() >= req.target.data() && path.data() + path.size() <= end) {
    std::string_view after(path.data() + path.size(), end - (path.data() + path.size()));
    if (after.starts_with('?')) req.raw_query = std::string(after.substr(1));
  }
  req.path = PercentDecode(req.raw_path, false);
  req.version = msg.version();
  for (const auto& f : msg) req.headers.Add(View(f.name_string()), View(f.value()));
  req.remote_addr = remote_addr_;
  req.max_body_bytes = options().max_body_bytes;

  std::optional<BufferedBody> buffered;
  std::optional<BodyStream> streamed;
  if (body_on_loop_) {
    req.body = &buffered.emplace(body_, body_error_);
  } else {
    req.body = &streamed.emplace(*this, body_started_, continue_pending_);
  }
  Response w(*this, req.method == "HEAD", msg.version(), parser_->keep_alive());
  req.ctx.request_id = core::RequestIdFrom(req.headers.Get("X-Request-ID"));
  w.SetRequestId(req.ctx.request_id);
  // Every log line and outbound call of the handler names the request, up to the failure
  // line below.
  core::ScopedRequest scoped_request(req.ctx);

  // The request's deadline and stop signal, which the monitor fires when the client leaves.
  Running running;
  running.fd = socket_.native_handle();
  running.deadline = SteadyClock::now() + options().request_timeout;
  req.ctx.cancel.stop = running.stop.get_token();
  req.ctx.cancel.deadline = running.deadline;
  server_.Track(loop_, running);
  RunningDeadline deadline_control(loop_, running);
  req.deadline_control = &deadline_control;
  if (streamed) streamed->KeepsAlive(req);

  bool failed = false;
  std::string what;
  try {
    core::ScopedCancel scoped(req.ctx.cancel);
    server_.handler(req, w);
  } catch (const std::exception& e) {
    failed = true;
    what = e.what();
  } catch (...) {
    failed = true;
    what = "unknown exception";
  }
  server_.Untrack(loop_, running);
  // The handler is done with its body reader: the slot is free before the client can see
  // the answer and send its next request.
  if (streams_body_) {
    streams_body_ = false;
    server_.streams.fetch_sub(1);
  }
  if (failed) {
    core::log::Error("http: handler failed",
                     {{"error", what}, {"method", req.method}, {"path", req.path}});
    if (!w.started()) w.FailInternal();
    return false;
  }
  w.Finish();
  return !w.must_close() && !body_error_ && parser_->is_done();
}

void Connection::Reject(int status) {
  std::string text = fmt::format("{} {}", status, StatusText(status));
  std::string extra;
  for (const auto& [k, v] : options().answer_headers) extra += fmt::format("{}: {}\r\n", k, v);
  std::string msg = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\nDate: {}\r\n{}\r\n{}",
      text, text.size(), DateValue(), extra, text);
  EndRequest();
  Output(asio::const_buffer(msg.data(), msg.size()));
  if (write_failed_) return Close();
  if (pending() > 0) return DrainOutput(false);
  CloseGracefully();
}

void Connection::Close() {
  if (closed_) return;
  closed_ = true;
  std::lock_guard lock(loop_.list_mu);
  Unlink();
  error_code ec;
  socket_.close(ec);
}

// Takes the connection off its loop's list; callers hold list_mu.
void Connection::Unlink() {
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
void Connection::CloseGracefully() {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return Close();
  buffer_.clear();
  buffer_.shrink_to_fit();
  EndRequest();
  {
    std::lock_guard lock(mu_);
    SetDeadline(kDraining, SteadyClock::now() + kLingerTime);
  }
  Drain(kLingerBytes);
}

void Connection::Drain(std::size_t left) {
  socket_.async_read_some(asio::buffer(drain_),
                          [self = shared_from_this(), left](error_code ec, std::size_t n) {
                            if (ec || n >= left) return self->Close();
                            self->Drain(left - n);
                          });
}

thread_local char Connection::drain_[4096];

}  // namespace http::detail
