#include "http/form_data.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "core/text.hpp"

namespace http {
namespace {

constexpr std::size_t kFillStep = 16 * 1024;
// A part's header lines together; real forms send a few hundred bytes.
constexpr std::size_t kMaxPartHeader = 16 * 1024;

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The media type and parameters of a header value such as
// `form-data; name="file"; filename="a.pdf"`; names lower-cased, quoted values unescaped.
// nullopt when a quoted value is not closed.
struct Params {
  std::string value;
  std::vector<std::pair<std::string, std::string>> params;

  const std::string* Find(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return &v;
    }
    return nullptr;
  }
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<Params> ParseParams(std::string_view header) {
  Params out;
  auto semi = header.find(';');
  out.value = Lower(TrimSpace(header.substr(0, semi)));
  if (semi == std::string_view::npos) return out;
  std::string_view rest = header.substr(semi + 1);
  while (true) {
    rest = TrimSpace(rest);
    if (rest.empty()) return out;
    auto eq = rest.find_first_of("=;");
    if (eq == std::string_view::npos || rest[eq] == ';') {
      // A parameter without a value: skipped.
      if (eq == std::string_view::npos) return out;
      rest.remove_prefix(eq + 1);
      continue;
    }
    std::string name = Lower(TrimSpace(rest.substr(0, eq)));
    rest.remove_prefix(eq + 1);
    rest = TrimSpace(rest);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          value.push_back(rest[++i]);
        } else if (rest[i] == '"') {
          closed = true;
          break;
        } else {
          value.push_back(rest[i]);
        }
      }
      if (!closed) return std::nullopt;
      rest.remove_prefix(i + 1);
      auto next = rest.find(';');
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    } else {
      auto next = rest.find(';');
      value = std::string(TrimSpace(rest.substr(0, next)));
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    }
    out.params.emplace_back(std::move(name), std::move(value));
  }
}

}  // namespace

std::optional<std::string> FormDataReader::Boundary(std::string_view content_type) {
  auto parsed = ParseParams(content_type);
  if (!parsed || parsed->value != "multipart/form-data") return std::nullopt;
  const std::string* b = parsed->Find("boundary");
  // RFC 2046: 1 to 70 characters, not ending in a space.
  if (!b || b->empty() || b->size() > 70 || b->back() == ' ') return std::nullopt;
  return *b;
}

FormDataReader::FormDataReader(Request& r, std::string boundary, std::size_t max_bytes)
    : request_(r), delimiter_("\r\n--" + boundary), max_bytes_(max_bytes) {
  // The first delimiter may open the body without a line break before it.
  buf_ = "\r\n";
}

std::expected<bool, FormDataReader::Failure> FormDataReader::Fill() {
  if (eof_ || request_.body == nullptr) {
    eof_ = true;
    return false;
  }
  // Consumed bytes are dropped once they are most of the buffer.
  if (pos_ > kFillStep && pos_ * 2 > buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  // Read into a buffer of its own: growing buf_ first would clear the bytes it adds.
  if (chunk_.empty()) chunk_.resize(kFillStep);
  auto r = request_.body->Read(chunk_.data(), chunk_.size());
  if (!r) {
    return std::unexpected(r.error() == BodyError::kTooLarge ? Failure::kTooLarge : Failure::kRead);
  }
  std::size_t got = *r;
  buf_.append(chunk_.data(), got);
  read_bytes_ += got;
  if (read_bytes_ > max_bytes_) return std::unexpected(Failure::kTooLarge);
  if (got == 0) eof_ = true;
  return got > 0;
}

std::expected<std::optional<FormDataReader::Part>, FormDataReader::Failure> FormDataReader::Next() {
  if (state_ == State::kDone) return std::nullopt;
  if (state_ == State::kContent) {
    char sink[4096];
    while (true) {
      auto n = Read(sink, sizeof sink);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
    }
  }
  if (state_ == State::kStart) {
    // The preamble before the first delimiter is ignored.
    while (true) {
      auto at = buf_.find(delimiter_, pos_);
      if (at != std::string::npos) {
        pos_ = at + delimiter_.size();
        break;
      }
      if (buf_.size() - pos_ >= delimiter_.size()) pos_ = buf_.size() - delimiter_.size() + 1;
      auto more = Fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(Failure::kMalformed);
    }
  }
  return ReadHeader();
}

std::expected<std::optional<FormDataReader::Part>, FormDataReader::Failure>
FormDataReader::ReadHeader() {
  // After a delimiter: "--" closes the form; otherwise optional padding and a line break.
  while (buf_.size() - pos_ < 2) {
    auto more = Fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(Failure::kMalformed);
  }
  if (buf_.compare(pos_, 2, "--") == 0) {
    state_ = State::kDone;
    return std::nullopt;
  }
  Part part;
  bool first = true;  // the rest of the delimiter line
  std::size_t header_bytes = 0;
  while (true) {
    auto eol = buf_.find("\r\n", pos_);
    if (eol == std::string::npos) {
      if (buf_.size() - pos_ > kMaxPartHeader) return std::unexpected(Failure::kMalformed);
      auto more = Fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(Failure::kMalformed);
      continue;
    }
    std::string_view line(buf_.data() + pos_, eol - pos_);
    pos_ = eol + 2;
    header_bytes += line.size() + 2;
    if (header_bytes > kMaxPartHeader) return std::unexpected(Failure::kMalformed);
    if (first) {
      first = false;
      if (!TrimSpace(line).empty()) return std::unexpected(Failure::kMalformed);
      continue;
    }
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::unexpected(Failure::kMalformed);
    std::string_view name = line.substr(0, colon);
    std::string_view value = TrimSpace(line.substr(colon + 1));
    if (core::EqualFoldASCII(name, "Content-Disposition")) {
      auto cd = ParseParams(value);
      if (!cd) return std::unexpected(Failure::kMalformed);
      if (const auto* n = cd->Find("name")) part.name = *n;
      if (const auto* f = cd->Find("filename")) part.filename = *f;
    } else if (core::EqualFoldASCII(name, "Content-Type")) {
      part.content_type = std::string(value);
    }
  }
  state_ = State::kContent;
  return part;
}

std::expected<std::size_t, FormDataReader::Failure> FormDataReader::Read(char* buf, std::size_t n) {
  if (state_ != State::kContent || n == 0) return 0;
  while (true) {
    // The content ends at the first delimiter followed by "--", padding or a line break;
    // one followed by anything else is content (as a boundary prefix inside a file).
    std::size_t ready = 0;
    std::size_t from = pos_;
    while (true) {
      auto at = buf_.find(delimiter_, from);
      if (at == std::string::npos) {
        // Bytes that could begin a delimiter wait for what follows them.
        std::size_t held = std::min(buf_.size() - pos_, delimiter_.size() - 1);
        ready = buf_.size() - pos_ - held;
        break;
      }
      std::size_t after = at + delimiter_.size();
      if (after == buf_.size()) {
        ready = at - pos_;  // the byte after it decides, once it arrives
        break;
      }
      char c = buf_[after];
      if (c == '-' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        if (at == pos_) {
          pos_ = after;
          state_ = State::kAfterContent;
          return 0;
        }
        ready = at - pos_;
        break;
      }
      from = at + 1;
    }
    if (ready > 0) {
      std::size_t take = std::min(ready, n);
      std::memcpy(buf, buf_.data() + pos_, take);
      pos_ += take;
      return take;
    }
    auto more = Fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(Failure::kMalformed);
  }
}

}  // namespace http
