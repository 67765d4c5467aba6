#include "core/json.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace core::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Per byte: 0 copies as it is, 1 needs an escape, 2 starts a multi-byte sequence to check.
constexpr std::array<unsigned char, 256> kQuoteClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

void AppendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    default: {
      // "<", ">", "&" and the other control characters.
      char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, sizeof esc);
    }
  }
}

}  // namespace

namespace {

// The escaping part of Quote, from byte i of s on; the closing quote is not written.
void AppendEscapedTail(std::string& out, std::string_view s, std::size_t i) {
  const char* p = s.data();
  const std::size_t n = s.size();
  while (i < n) {
    // Bytes that need no escape, valid multi-byte sequences included, go out in one piece.
    std::size_t run = i;
    std::size_t seq = 0;
    while (run < n) {
      unsigned char k = kQuoteClass[static_cast<unsigned char>(p[run])];
      if (k == 0) {
        ++run;
        continue;
      }
      if (k == 1) break;
      seq = Utf8SequenceLength(s, run);
      // U+2028 and U+2029 (E2 80 A8/A9) break JavaScript string literals.
      if (seq == 0 || (seq == 3 && static_cast<unsigned char>(p[run]) == 0xE2 &&
                       static_cast<unsigned char>(p[run + 1]) == 0x80 &&
                       (static_cast<unsigned char>(p[run + 2]) & 0xFE) == 0xA8)) {
        break;
      }
      run += seq;
      seq = 0;
    }
    out.append(p + i, run - i);
    i = run;
    if (i >= n) break;
    auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      AppendEscape(out, c);
      ++i;
    } else if (seq == 0) {
      out += "\\ufffd";
      ++i;
    } else {
      out += static_cast<unsigned char>(p[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
    }
  }
}

// Whether none of the eight bytes of w needs the slow path: no byte from 0x80, no control
// character, no '"', '\\', '<', '>' or '&'. With every byte below 0x80,
// (x - 0x01..01 * c) & ~x & 0x80..80 is non-zero exactly when some byte of x is below c,
// and x ^ (0x01..01 * c) has a zero byte where x has the byte c.
bool PlainWord(std::uint64_t w) {
  constexpr std::uint64_t k01 = 0x0101010101010101ULL;
  constexpr std::uint64_t k80 = 0x8080808080808080ULL;
  if (w & k80) return false;
  auto below = [](std::uint64_t x, std::uint64_t c) { return (x - k01 * c) & ~x & k80; };
  auto has = [&](unsigned char c) { return below(w ^ (k01 * c), 1); };
  return (below(w, 0x20) | has('"') | has('\\') | has('<') | has('>') | has('&')) == 0;
}

// Appends [comma] "s" [colon]. Most texts need no escape: they are copied byte by byte into
// room made once, and only a text that needs one takes the slower way from that byte on.
void Quote(std::string& out, std::string_view s, bool comma, bool colon) {
  const std::size_t n = s.size();
  std::size_t copied = 0;
  const std::size_t start = out.size();
  // The size passed to the callback is not used: GCC 12 passes the grown capacity there.
  out.resize_and_overwrite(start + n + 4, [&](char* buf, std::size_t) {
    char* d = buf + start;
    if (comma) *d++ = ',';
    *d++ = '"';
    const auto* src = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, src + i, 8);
      if (!PlainWord(w)) break;
      std::memcpy(d + i, &w, 8);
    }
    for (; i < n; ++i) {
      if (kQuoteClass[src[i]] != 0) break;
      d[i] = static_cast<char>(src[i]);
    }
    d += i;
    copied = i;
    if (i == n) {
      *d++ = '"';
      if (colon) *d++ = ':';
    }
    return static_cast<std::size_t>(d - buf);
  });
  if (copied == n) return;
  AppendEscapedTail(out, s, copied);
  out.push_back('"');
  if (colon) out.push_back(':');
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) { Quote(out, s, false, false); }

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Tokenizes one JSON value without recursion (nesting is tracked on a heap stack) and
// reports it to a sink; the sink sees every token with its exact source span.
class Scanner {
 public:
  explicit Scanner(std::string_view s, bool refuse_nul = false) : s_(s), refuse_nul_(refuse_nul) {}

  std::size_t pos() const { return pos_; }
  const std::string& error() const { return error_; }

  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }

  // Sink: Begin(kind, start), End(end), Key(raw, text), Scalar(kind, raw, text).
  // text holds the unescaped string (only filled when decode is true).
  template <class Sink>
  bool Value(Sink& sink, bool decode) {
    enum class State { kValue, kValueOrClose, kAfterValue, kKey, kKeyOrClose };
    std::vector<char> open;  // '{' or '[' per open container
    State state = State::kValue;
    std::string text;
    for (;;) {
      SkipSpace();
      if (pos_ >= s_.size()) return Err("json: unexpected end of input");
      char c = s_[pos_];
      switch (state) {
        case State::kValueOrClose:
          if (c == ']') {
            ++pos_;
            open.pop_back();
            sink.End(pos_);
            state = State::kAfterValue;
            break;
          }
          [[fallthrough]];
        case State::kValue: {
          if (c == '{' || c == '[') {
            if (open.size() >= static_cast<std::size_t>(kMaxDepth)) {
              return Err("json: exceeded max depth");
            }
            open.push_back(c);
            sink.Begin(c == '{' ? Node::Kind::kObject : Node::Kind::kArray, pos_);
            ++pos_;
            state = c == '{' ? State::kKeyOrClose : State::kValueOrClose;
            break;
          }
          std::size_t start = pos_;
          Node::Kind kind;
          text.clear();
          if (c == '"') {
            if (!String(decode ? &text : nullptr)) return false;
            kind = Node::Kind::kString;
          } else if (c == '-' || IsDigit(c)) {
            if (!Number()) return false;
            kind = Node::Kind::kNumber;
          } else if (Literal("true") || Literal("false")) {
            kind = Node::Kind::kBool;
          } else if (Literal("null")) {
            kind = Node::Kind::kNull;
          } else if (TruncatedLiteral()) {
            return Err("json: unexpected end of input");
          } else {
            return Unexpected(c, "looking for beginning of value");
          }
          sink.Scalar(kind, s_.substr(start, pos_ - start), std::move(text));
          state = State::kAfterValue;
          break;
        }
        case State::kKeyOrClose:
          if (c == '}') {
            ++pos_;
            open.pop_back();
            sink.End(pos_);
            state = State::kAfterValue;
            break;
          }
          [[fallthrough]];
        case State::kKey: {
          if (c != '"') return Unexpected(c, "looking for beginning of object key string");
          std::size_t start = pos_;
          text.clear();
          if (!String(decode ? &text : nullptr)) return false;
          std::string_view raw = s_.substr(start, pos_ - start);
          SkipSpace();
          if (pos_ >= s_.size()) return Err("json: unexpected end of input");
          if (s_[pos_] != ':') return Unexpected(s_[pos_], "after object key");
          sink.Key(raw, std::move(text));
          ++pos_;
          state = State::kValue;
          break;
        }
        case State::kAfterValue:
          if (c == ',') {
            ++pos_;
            state = open.back() == '{' ? State::kKey : State::kValue;
          } else if (c == (open.back() == '{' ? '}' : ']')) {
            ++pos_;
            open.pop_back();
            sink.End(pos_);
          } else {
            return Unexpected(
                c, open.back() == '{' ? "after object key:value pair" : "after array element");
          }
          break;
      }
      // A complete top-level value ends the scan; what follows is not read.
      if (state == State::kAfterValue && open.empty()) return true;
    }
  }

 private:
  bool Err(std::string msg) {
    error_ = std::move(msg);
    return false;
  }

  bool Unexpected(char c, std::string_view where) {
    auto u = static_cast<unsigned char>(c);
    std::string shown = u >= 0x20 && u < 0x7F ? fmt::format("'{}'", c) : fmt::format("0x{:02x}", u);
    return Err(fmt::format("json: invalid character {} {} at offset {}", shown, where, pos_));
  }

  bool Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool TruncatedLiteral() const {
    std::string_view rest = s_.substr(pos_);
    for (std::string_view word : {"true", "false", "null"}) {
      if (rest.size() < word.size() && word.starts_with(rest)) return true;
    }
    return false;
  }

  bool Number() {
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) return Err("json: unexpected end of input");
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (IsDigit(s_[pos_])) {
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    } else {
      return Unexpected(s_[pos_], "in numeric literal");
    }
    auto digits = [&] {
      if (pos_ >= s_.size()) return Err("json: unexpected end of input");
      if (!IsDigit(s_[pos_])) return Unexpected(s_[pos_], "in numeric literal");
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
      return true;
    };
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    return true;
  }

  // Four hex digits at s_[pos_]; -1 when malformed.
  long Hex4() {
    if (pos_ + 4 > s_.size()) return -1;
    long v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int d = HexDigit(s_[pos_ + k]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    pos_ += 4;
    return v;
  }

  // Scans the string literal at s_[pos_] (the opening quote); appends its text to out.
  bool String(std::string* out) {
    ++pos_;
    for (;;) {
      if (pos_ >= s_.size()) return Err("json: unexpected end of input");
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return Unexpected(s_[pos_], "in string literal");
      if (c >= 0x80) {
        std::size_t n = Utf8SequenceLength(s_, pos_);
        if (n == 0) return Err(fmt::format("json: invalid UTF-8 at offset {}", pos_));
        if (out) out->append(s_.substr(pos_, n));
        pos_ += n;
        continue;
      }
      if (c != '\\') {
        if (out) out->push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) return Err("json: unexpected end of input");
      char e = s_[pos_++];
      char simple = 0;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          simple = e;
          break;
        case 'b':
          simple = '\b';
          break;
        case 'f':
          simple = '\f';
          break;
        case 'n':
          simple = '\n';
          break;
        case 'r':
          simple = '\r';
          break;
        case 't':
          simple = '\t';
          break;
        case 'u':
          break;
        default:
          --pos_;
          return Unexpected(e, "in string escape code");
      }
      if (simple) {
        if (out) out->push_back(simple);
        continue;
      }
      long cp = Hex4();
      if (cp < 0) return Err(fmt::format("json: invalid \\u escape at offset {}", pos_));
      if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
        // A high surrogate pairs only with a following low one; otherwise both stand
        // alone and the second escape is read on its own.
        std::size_t save = pos_;
        pos_ += 2;
        long lo = Hex4();
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        } else {
          pos_ = save;
        }
      }
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
      if (cp == 0 && refuse_nul_) {
        return Err(fmt::format("json: U+0000 in string at offset {}", pos_ - 6));
      }
      if (out) AppendUtf8(*out, static_cast<std::uint32_t>(cp));
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  bool refuse_nul_ = false;
  std::string error_;
};

// Builds the Node tree; containers under construction wait on a stack.
class TreeSink {
 public:
  explicit TreeSink(std::string_view src) : src_(src) {}

  void Begin(Node::Kind kind, std::size_t start) {
    Frame f;
    f.node.kind = kind;
    f.start = start;
    stack_.push_back(std::move(f));
  }
  void End(std::size_t end) {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    f.node.raw = src_.substr(f.start, end - f.start);
    Attach(std::move(f.node));
  }
  void Key(std::string_view, std::string text) { stack_.back().key = std::move(text); }
  void Scalar(Node::Kind kind, std::string_view raw, std::string text) {
    Node n;
    n.kind = kind;
    n.raw = raw;
    if (kind == Node::Kind::kBool) n.boolean = raw == "true";
    if (kind == Node::Kind::kNumber) {
      n.text = std::string(raw);
    } else {
      n.text = std::move(text);
    }
    Attach(std::move(n));
  }
  Node Take() { return std::move(root_); }

 private:
  struct Frame {
    Node node;
    std::size_t start = 0;
    std::string key;
  };
  void Attach(Node n) {
    if (stack_.empty()) {
      root_ = std::move(n);
    } else if (stack_.back().node.kind == Node::Kind::kObject) {
      stack_.back().node.members.emplace_back(std::move(stack_.back().key), std::move(n));
    } else {
      stack_.back().node.items.push_back(std::move(n));
    }
  }
  std::string_view src_;
  std::vector<Frame> stack_;
  Node root_;
};

// Re-emits the value without insignificant whitespace; strings keep their escapes and gain
// the output escapes of AppendQuoted.
class CompactSink {
 public:
  explicit CompactSink(std::string& out) : out_(out) {}

  void Begin(Node::Kind kind, std::size_t) {
    Separate();
    out_.push_back(kind == Node::Kind::kObject ? '{' : '[');
    kinds_.push_back(kind);
    first_.push_back(true);
  }
  void End(std::size_t) {
    out_.push_back(kinds_.back() == Node::Kind::kObject ? '}' : ']');
    kinds_.pop_back();
    first_.pop_back();
  }
  void Key(std::string_view raw, std::string) {
    Separate();
    AppendString(raw);
    out_.push_back(':');
    after_key_ = true;
  }
  void Scalar(Node::Kind kind, std::string_view raw, std::string) {
    Separate();
    if (kind == Node::Kind::kString) {
      AppendString(raw);
    } else {
      out_.append(raw);
    }
  }

 private:
  void Separate() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_.empty()) {
      if (!first_.back()) out_.push_back(',');
      first_.back() = false;
    }
  }
  // raw is a validated literal, quotes included.
  void AppendString(std::string_view raw) {
    for (std::size_t i = 0; i < raw.size(); ++i) {
      auto c = static_cast<unsigned char>(raw[i]);
      if (c == '\\') {
        out_.append(raw.substr(i, 2));
        ++i;
      } else if (c == '<' || c == '>' || c == '&') {
        out_ += "\\u00";
        out_.push_back(kHex[c >> 4]);
        out_.push_back(kHex[c & 0xF]);
      } else if (c == 0xE2 && i + 2 < raw.size() &&
                 static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(raw[i + 2]) & 0xFE) == 0xA8) {
        out_ += static_cast<unsigned char>(raw[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 2;
      } else {
        out_.push_back(static_cast<char>(c));
      }
    }
  }

  std::string& out_;
  std::vector<Node::Kind> kinds_;
  std::vector<bool> first_;
  bool after_key_ = false;
};

template <class T>
bool DecodeInteger(const Node& n, T& out) {
  if (n.kind != Node::Kind::kNumber) return false;
  if (n.text.find_first_of(".eE") != std::string::npos) return false;
  T v{};
  auto [end, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
  if (ec != std::errc() || end != n.text.data() + n.text.size()) return false;
  out = v;
  return true;
}

}  // namespace

void Writer::Separate() {
  if (NeedsComma()) out_.push_back(',');
}

bool Writer::NeedsComma() {
  if (after_key_) {
    after_key_ = false;
    return false;
  }
  if (depth_ == 0) return false;
  bool comma = need_comma_;
  need_comma_ = true;
  return comma;
}

void Writer::BeginObject() {
  Separate();
  out_.push_back('{');
  ++depth_;
  need_comma_ = false;
}

void Writer::EndObject() {
  if (depth_ == 0) return Fail();
  --depth_;
  need_comma_ = true;
  out_.push_back('}');
}

void Writer::BeginArray() {
  Separate();
  out_.push_back('[');
  ++depth_;
  need_comma_ = false;
}

void Writer::EndArray() {
  if (depth_ == 0) return Fail();
  --depth_;
  need_comma_ = true;
  out_.push_back(']');
}

void Writer::Key(std::string_view key) {
  Quote(out_, key, NeedsComma(), true);
  after_key_ = true;
}

void Writer::String(std::string_view s) { Quote(out_, s, NeedsComma(), false); }

void Writer::UuidText(const core::Uuid& u) {
  Separate();
  // Hex digits and hyphens need no escape.
  char text[38];
  char* p = text;
  *p++ = '"';
  const auto& b = u.bytes();
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
    *p++ = kHex[b[i] >> 4];
    *p++ = kHex[b[i] & 0xF];
  }
  *p++ = '"';
  out_.append(text, static_cast<std::size_t>(p - text));
}

void Writer::Int(std::int64_t v) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Double(double v) {
  Separate();
  if (!std::isfinite(v)) {
    Fail();
    out_ += "null";
    return;
  }
  // The shortest round-trip digits come from the scientific form; the fixed form is laid
  // out from those digits so that large values end in zeros, not in their binary expansion.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  std::string_view exp_text = sci.substr(e_pos + 1);
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out_.append(sci.substr(0, e_pos + 1));
    out_.push_back(exp_text[0]);
    exp_text.remove_prefix(1);
    if (sci[e_pos + 1] == '-' && exp_text.size() == 2 && exp_text[0] == '0') {
      exp_text.remove_prefix(1);  // e-07 -> e-7
    }
    out_.append(exp_text);
    return;
  }
  if (mantissa.front() == '-') {
    out_.push_back('-');
    mantissa.remove_prefix(1);
  }
  char digit_buf[32];
  std::size_t digit_count = 0;
  for (char c : mantissa) {
    if (c != '.') digit_buf[digit_count++] = c;
  }
  const std::string_view digits(digit_buf, digit_count);
  int exp10 = 0;
  std::from_chars(exp_text.data() + (exp_text[0] == '+' ? 1 : 0), exp_text.data() + exp_text.size(),
                  exp10);
  int point = exp10 + 1;  // digits before the decimal point
  int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out_ += "0.";
    out_.append(static_cast<std::size_t>(-point), '0');
    out_ += digits;
  } else if (point >= n) {
    out_ += digits;
    out_.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out_.append(digits.substr(0, static_cast<std::size_t>(point)));
    out_.push_back('.');
    out_.append(digits.substr(static_cast<std::size_t>(point)));
  }
}

void Writer::Bool(bool b) {
  Separate();
  if (b) {
    out_.append("true", 4);
  } else {
    out_.append("false", 5);
  }
}

void Writer::Null() {
  Separate();
  out_.append("null", 4);
}

void Writer::RawValue(std::string_view json) {
  if (json.empty()) return Null();
  // Compacted straight into the output; taken back when the text turns out malformed.
  const std::size_t mark = out_.size();
  const bool need_comma = need_comma_, after_key = after_key_;
  Separate();
  CompactSink sink(out_);
  Scanner scanner(json);
  bool valid = scanner.Value(sink, false);
  if (valid) {
    scanner.SkipSpace();
    valid = scanner.pos() == json.size();
  }
  if (!valid) {
    out_.resize(mark);
    need_comma_ = need_comma;
    after_key_ = after_key;
    Fail();
    return Null();
  }
}

void WriteValue(Writer& w, const Value& v) {
  std::visit(
      [&](const auto& d) {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, std::nullptr_t>) {
          w.Null();
        } else if constexpr (std::is_same_v<D, Array>) {
          w.BeginArray();
          for (const auto& e : d) WriteValue(w, e);
          w.EndArray();
        } else if constexpr (std::is_same_v<D, Object>) {
          w.BeginObject();
          for (const auto& [k, e] : d) {
            w.Key(k);
            WriteValue(w, e);
          }
          w.EndObject();
        } else if constexpr (std::is_same_v<D, std::int64_t>) {
          w.Int(d);
        } else {
          WriteValue(w, d);
        }
      },
      v.data());
}

namespace {

Result<Node> ParseTree(std::string_view text, bool refuse_nul) {
  TreeSink sink(text);
  Scanner scanner(text, refuse_nul);
  if (!scanner.Value(sink, true)) return Fail(ErrorKind::kInvalid, scanner.error());
  return sink.Take();
}

}  // namespace

Result<Node> Parse(std::string_view text) { return ParseTree(text, false); }
Result<Node> ParseText(std::string_view text) { return ParseTree(text, true); }

const Node* Node::Find(std::string_view name) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

bool DecodeValue(const Node& n, std::string& out) {
  if (n.kind != Node::Kind::kString) return false;
  out = n.text;
  return true;
}

bool DecodeValue(const Node& n, bool& out) {
  if (n.kind != Node::Kind::kBool) return false;
  out = n.boolean;
  return true;
}

bool DecodeValue(const Node& n, int& out) { return DecodeInteger(n, out); }
bool DecodeValue(const Node& n, long& out) { return DecodeInteger(n, out); }
bool DecodeValue(const Node& n, long long& out) { return DecodeInteger(n, out); }

bool DecodeValue(const Node& n, double& out) {
  if (n.kind != Node::Kind::kNumber) return false;
  double v = 0;
  auto [end, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
  if (ec != std::errc() || end != n.text.data() + n.text.size()) return false;
  out = v;
  return true;
}

bool DecodeValue(const Node& n, Uuid& out) {
  if (n.kind != Node::Kind::kString) return false;
  auto u = ParseUUID(n.text);
  if (!u) return false;
  out = *u;
  return true;
}

bool DecodeValue(const Node& n, Timestamp& out) {
  if (n.kind != Node::Kind::kString || !ParseInstant(n.text)) return false;
  out.text = n.text;
  return true;
}

bool DecodeValue(const Node& n, Raw& out) {
  out.text = std::string(n.raw);
  return true;
}

}  // namespace core::json
