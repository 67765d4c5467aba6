// Response framing: the head, Content-Length or chunked bodies, HEAD, and the writes.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>

#include "core/text.hpp"
#include "http/date.hpp"
#include "http/server_internal.hpp"

namespace http::detail {
namespace {

// Header values must not split the response; line breaks become spaces. Two scans for one
// character each (find_first_of with a set of two calls memchr once per character).
void AppendClean(std::string& out, std::string_view s) {
  const std::size_t start = out.size();
  out += s;
  if (s.find('\r') == std::string_view::npos && s.find('\n') == std::string_view::npos) return;
  for (std::size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

// Room for the head of a typical answer (status line, a dozen fields) in one allocation.
constexpr std::size_t kHeadReserve = 512;
constexpr std::size_t kBodyReserve = 256;

}  // namespace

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

void Response::WriteHeader(int status) {
  if (wrote_header_) return;
  wrote_header_ = true;
  status_ = status;
  kept_apart_ = false;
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
    // Room at once for a short answer written in pieces (a text and its line feed).
    if (body_.empty()) body_.reserve(std::max(data.size(), kBodyReserve));
    body_.append(data);
    return true;
  }
  bool ok = Send(body_, data, false);
  body_.clear();
  return ok;
}

bool Response::WriteFile(int fd, std::uint64_t size) {
  if (!wrote_header_) WriteHeader(200);
  if (failed_) return false;
  if (size == 0) return true;
  if (!body_allowed()) {
    if (head_request_) head_body_bytes_ += size;
    return true;
  }
  // The head and what was written before go first; a body without declared length is
  // chunked and takes the copy.
  if (!sent_ || !body_.empty()) {
    bool ok = Send(body_, {}, false);
    body_.clear();
    if (!ok) return false;
  }
  if (framing_ != Framing::kLength) return ResponseWriter::WriteFile(fd, size);
  std::uint64_t n = std::min(size, length_left_);
  switch (c_.SendFile(fd, n)) {
    case Connection::FileSent::kSent:
      break;
    case Connection::FileSent::kUnsupported:
      // A file system without sendfile support: the same bytes, copied (Write keeps the
      // declared length itself).
      return ResponseWriter::WriteFile(fd, size);
    case Connection::FileSent::kFailed:
      failed_ = true;
      close_ = true;
      return false;
  }
  length_left_ -= n;
  if (n < size) {
    close_ = true;  // more than the declared length: the rest is dropped
    return false;
  }
  return true;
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
    if (!c_.Output(bufs)) {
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

void Response::Abort() {
  if (failed_) return;
  if (!sent_) return FailInternal();
  // Without the end of its framing the client sees the body cut off.
  failed_ = true;
  close_ = true;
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
  Headers& h = kept_apart_ ? sent_headers_ : header_;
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
  if (c_.body_unfinished() || c_.last_answer()) close_ = true;
  if (close_) {
    h.Set("Connection", "close");
  } else if (version_ < 11) {
    h.Set("Connection", "keep-alive");
  }
  if (!h.Has("Date")) h.Add("Date", DateValue());
  if (!request_id_.empty()) h.Set("X-Request-ID", request_id_);
  // Handlers' own chains usually set them all; answers given before it ran (a preflight)
  // get them here.
  const Headers& always = c_.options().answer_headers;
  if (always.size() > 0 && !h.Has(always.begin()->first)) {
    for (const auto& [k, v] : always) {
      if (!h.Has(k)) h.Add(k, v);
    }
  }

  std::string head;
  head.reserve(kHeadReserve);
  char code[16];
  auto [code_end, code_ec] = std::to_chars(code, code + sizeof code, status_);
  head += "HTTP/1.1 ";
  head.append(code, code_end);
  head += ' ';
  head += StatusText(status_);
  head += "\r\n";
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
  // The first piece of a streamed answer (often all of it) and its end go to the loop when
  // the client is slow; the pieces between wait for the client, one at a time.
  bool wait = !last && pieces_++ > 0;
  if (!c_.Output(bufs, wait)) {
    failed_ = true;
    close_ = true;
    return false;
  }
  return ok;
}

}  // namespace http::detail
