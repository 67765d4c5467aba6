#include "http/multipart.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "core/text.hpp"

namespace http {
namespace {

// Body bytes asked for at once; the window holds about this much beyond a delimiter.
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kMaxBoundary = 70;

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "type; a=b; c=\"d\"" -> the type (lower case) and its parameters (names lower case), or
// nullopt when malformed. The first of repeated parameters counts.
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;

  const std::string* Param(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return &v;
    }
    return nullptr;
  }
};

std::optional<MediaType> ParseMediaType(std::string_view s) {
  MediaType out;
  auto semi = s.find(';');
  std::string_view type = Trim(s.substr(0, semi));
  if (type.empty()) return std::nullopt;
  for (char c : type) {
    if (!IsTokenChar(c) && c != '/') return std::nullopt;
    out.type.push_back(LowerASCII(c));
  }
  s = semi == std::string_view::npos ? std::string_view() : s.substr(semi + 1);
  for (;;) {
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    if (s.empty()) break;
    std::string name;
    while (!s.empty() && IsTokenChar(s.front())) {
      name.push_back(LowerASCII(s.front()));
      s.remove_prefix(1);
    }
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    if (name.empty() || s.empty() || s.front() != '=') return std::nullopt;
    s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    std::string value;
    if (!s.empty() && s.front() == '"') {
      s.remove_prefix(1);
      bool closed = false;
      while (!s.empty()) {
        char c = s.front();
        s.remove_prefix(1);
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && !s.empty()) {
          c = s.front();
          s.remove_prefix(1);
        }
        value.push_back(c);
      }
      if (!closed) return std::nullopt;
    } else {
      while (!s.empty() && IsTokenChar(s.front())) {
        value.push_back(s.front());
        s.remove_prefix(1);
      }
      if (value.empty()) return std::nullopt;
    }
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    if (!s.empty()) {
      if (s.front() != ';') return std::nullopt;
      s.remove_prefix(1);
    }
    if (!out.Param(name)) out.params.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// An extended value "charset'language'percent-encoded" in UTF-8 or US-ASCII; nullopt
// otherwise.
std::optional<std::string> DecodeExtValue(std::string_view v) {
  auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset;
  for (char c : v.substr(0, q1)) charset.push_back(LowerASCII(c));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  std::string out;
  std::string_view rest = v.substr(q2 + 1);
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      out.push_back(rest[i]);
      continue;
    }
    int hi = i + 1 < rest.size() ? HexValue(rest[i + 1]) : -1;
    int lo = i + 2 < rest.size() ? HexValue(rest[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<std::string> MultipartBoundary(std::string_view content_type) {
  auto mt = ParseMediaType(content_type);
  if (!mt || mt->type != "multipart/form-data") return std::nullopt;
  const std::string* b = mt->Param("boundary");
  if (!b || b->empty() || b->size() > kMaxBoundary) return std::nullopt;
  // A boundary never ends in a space and holds no line break (RFC 2046).
  if (b->back() == ' ' || b->find_first_of("\r\n") != std::string::npos) return std::nullopt;
  return *b;
}

std::string BaseFileName(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  return std::string(name);
}

MultipartReader::MultipartReader(BodyReader& body, std::string_view boundary,
                                 std::uint64_t max_body)
    : body_(body), delimiter_("\r\n--" + std::string(boundary)), max_body_(max_body) {
  // The first delimiter may open the body: as if a line break came before it.
  window_ = "\r\n";
}

std::unexpected<MultipartError> MultipartReader::Fail(MultipartError e) {
  state_ = State::kFailed;
  error_ = e;
  return std::unexpected(e);
}

std::expected<bool, MultipartError> MultipartReader::Fill() {
  if (eof_) return false;
  if (pos_ > 0 && (pos_ >= window_.size() / 2 || window_.size() - pos_ < kChunk)) {
    window_.erase(0, pos_);
    pos_ = 0;
  }
  std::uint64_t room = max_body_ + 1 - consumed_;
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, room));
  std::size_t old = window_.size();
  window_.resize(old + want);
  auto got = body_.Read(window_.data() + old, want);
  if (!got) {
    window_.resize(old);
    return Fail(got.error() == BodyError::kTooLarge ? MultipartError::kTooLarge
                                                    : MultipartError::kIo);
  }
  window_.resize(old + *got);
  consumed_ += *got;
  if (consumed_ > max_body_) return Fail(MultipartError::kTooLarge);
  if (*got == 0) {
    eof_ = true;
    return false;
  }
  return true;
}

std::expected<std::size_t, MultipartError> MultipartReader::Read(char* buf, std::size_t n) {
  if (state_ == State::kFailed) return std::unexpected(error_);
  if (state_ != State::kContent || n == 0) return 0;
  for (;;) {
    std::string_view rest(window_.data() + pos_, window_.size() - pos_);
    auto at = rest.find(delimiter_);
    std::size_t avail;
    if (at != std::string_view::npos) {
      if (at == 0) {
        pos_ += delimiter_.size();
        state_ = State::kAfterDelimiter;
        return 0;
      }
      avail = at;
    } else {
      // The tail may be the start of a delimiter that the next bytes complete.
      std::size_t keep = delimiter_.size() - 1;
      avail = rest.size() > keep ? rest.size() - keep : 0;
    }
    if (avail > 0) {
      std::size_t k = std::min(n, avail);
      std::memcpy(buf, rest.data(), k);
      pos_ += k;
      return k;
    }
    auto more = Fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) return Fail(MultipartError::kMalformed);  // the body ended inside a part
  }
}

std::expected<std::optional<PartHeader>, MultipartError> MultipartReader::NextPart() {
  if (state_ == State::kFailed) return std::unexpected(error_);
  if (state_ == State::kDone) return std::nullopt;
  if (state_ == State::kStart) {
    // Text before the first delimiter (a preamble) is dropped.
    for (;;) {
      std::string_view rest(window_.data() + pos_, window_.size() - pos_);
      auto at = rest.find(delimiter_);
      if (at != std::string_view::npos) {
        pos_ += at + delimiter_.size();
        state_ = State::kAfterDelimiter;
        break;
      }
      if (rest.size() >= delimiter_.size()) pos_ += rest.size() - (delimiter_.size() - 1);
      auto more = Fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return Fail(MultipartError::kMalformed);
    }
  }
  if (state_ == State::kContent) {
    char scratch[16384];
    for (;;) {
      auto got = Read(scratch, sizeof scratch);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) break;
    }
  }
  // After a delimiter: "--" closes the form; otherwise optional padding, a line break and
  // the part's header fields up to an empty line.
  auto need = [&](std::size_t k) -> std::expected<bool, MultipartError> {
    while (window_.size() - pos_ < k) {
      auto more = Fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return false;
    }
    return true;
  };
  auto have = need(2);
  if (!have) return std::unexpected(have.error());
  if (!*have) return Fail(MultipartError::kMalformed);
  if (window_.compare(pos_, 2, "--") == 0) {
    pos_ += 2;
    state_ = State::kDone;
    // The epilogue is read and dropped, so the connection can carry the next request.
    for (;;) {
      pos_ = window_.size();
      auto more = Fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
    }
    return std::nullopt;
  }
  for (;;) {
    std::size_t i = pos_;
    while (i < window_.size() && IsSpace(window_[i]) && i - pos_ <= kMaxBoundary) ++i;
    if (i - pos_ > kMaxBoundary) return Fail(MultipartError::kMalformed);
    if (i + 2 <= window_.size()) {
      if (window_.compare(i, 2, "\r\n") != 0) return Fail(MultipartError::kMalformed);
      pos_ = i + 2;
      break;
    }
    auto more = Fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) return Fail(MultipartError::kMalformed);
  }
  std::string_view block;
  for (;;) {
    std::string_view rest(window_.data() + pos_, window_.size() - pos_);
    if (rest.starts_with("\r\n")) {
      pos_ += 2;
      break;  // no header fields
    }
    auto end = rest.find("\r\n\r\n");
    if (end != std::string_view::npos) {
      if (end > kMaxPartHeader) return Fail(MultipartError::kMalformed);
      block = rest.substr(0, end);
      pos_ += end + 4;
      break;
    }
    if (rest.size() > kMaxPartHeader + 4) return Fail(MultipartError::kMalformed);
    auto more = Fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) return Fail(MultipartError::kMalformed);
  }
  PartHeader header;
  // The block is a view into the window; it is parsed before the window changes.
  if (auto parsed = ParseHeader(block, header); !parsed) return std::unexpected(parsed.error());
  state_ = State::kContent;
  return header;
}

std::expected<void, MultipartError> MultipartReader::ParseHeader(std::string_view block,
                                                                 PartHeader& out) {
  // Fields, with obsolete folded continuation lines joined to the field before them.
  std::vector<std::pair<std::string, std::string>> fields;
  while (!block.empty()) {
    auto eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    // A lone CR or LF would end the line for some reader further on, and NUL ends C text:
    // such a field could turn into two.
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return Fail(MultipartError::kMalformed);
    }
    if (!line.empty() && IsSpace(line.front())) {
      if (fields.empty()) return Fail(MultipartError::kMalformed);
      fields.back().second += ' ';
      fields.back().second += Trim(line);
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Fail(MultipartError::kMalformed);
    std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (!IsTokenChar(c)) return Fail(MultipartError::kMalformed);
    }
    fields.emplace_back(std::string(name), std::string(Trim(line.substr(colon + 1))));
  }
  const std::string* disposition = nullptr;
  for (const auto& [k, v] : fields) {
    if (core::EqualFoldASCII(k, "Content-Disposition") && !disposition) disposition = &v;
    if (core::EqualFoldASCII(k, "Content-Type") && out.content_type.empty()) out.content_type = v;
  }
  if (!disposition) return {};
  // A disposition that cannot be read names no field: the part is skipped like one that
  // is not form data.
  auto mt = ParseMediaType(*disposition);
  if (!mt || mt->type != "form-data") return {};
  if (const auto* name = mt->Param("name")) out.name = *name;
  std::optional<std::string> filename;
  if (const auto* ext = mt->Param("filename*")) filename = DecodeExtValue(*ext);
  if (!filename) {
    if (const auto* plain = mt->Param("filename")) filename = *plain;
  }
  if (filename) {
    std::string base = BaseFileName(*filename);
    if (!base.empty()) out.filename = std::move(base);
  }
  return {};
}

}  // namespace http
