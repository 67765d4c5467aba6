#include "core/text.hpp"

namespace core {
namespace {

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsAlnumASCII(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// RFC 9110 tchar.
bool IsTokenChar(char c) {
  return IsAlnumASCII(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Takes an RFC 6838 restricted-name (1 to 127 characters) off the front of s.
bool TakeRestrictedName(std::string_view& s) {
  if (s.empty() || !IsAlnumASCII(s.front())) return false;
  std::size_t n = 1;
  while (
      n < s.size() && n < 127 &&
      (IsAlnumASCII(s[n]) || std::string_view("!#$&-^_.+").find(s[n]) != std::string_view::npos)) {
    ++n;
  }
  s.remove_prefix(n);
  return true;
}

void SkipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// Takes a quoted-string (printable ASCII, spaces and tabs, backslash escapes) off the front.
bool TakeQuoted(std::string_view& s) {
  if (s.empty() || s.front() != '"') return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      if (++i == s.size()) return false;
      c = static_cast<unsigned char>(s[i]);
    } else if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if ((c < 0x20 && c != '\t') || c >= 0x7f) return false;
  }
  return false;
}

}  // namespace

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int h = HexDigit(s[i + 1]), l = HexDigit(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

bool StartsWithFoldASCII(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool IsMediaType(std::string_view s) {
  if (s.size() > kMaxMediaType) return false;
  if (!TakeRestrictedName(s) || s.empty() || s.front() != '/') return false;
  s.remove_prefix(1);
  if (!TakeRestrictedName(s)) return false;
  for (;;) {
    SkipSpace(s);
    if (s.empty()) return true;
    if (s.front() != ';') return false;
    s.remove_prefix(1);
    SkipSpace(s);
    if (s.empty() || s.front() == ';') continue;  // an empty parameter is allowed
    std::size_t name = 0;
    while (name < s.size() && IsTokenChar(s[name])) ++name;
    if (name == 0 || name == s.size() || s[name] != '=') return false;
    s.remove_prefix(name + 1);
    if (!s.empty() && s.front() == '"') {
      if (!TakeQuoted(s)) return false;
    } else {
      std::size_t value = 0;
      while (value < s.size() && IsTokenChar(s[value])) ++value;
      if (value == 0) return false;
      s.remove_prefix(value);
    }
  }
}

}  // namespace core
