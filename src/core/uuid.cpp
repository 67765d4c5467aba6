#include "core/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "core/text.hpp"

namespace core {
namespace {

bool ParseHexPair(char hi, char lo, std::uint8_t& out) {
  int h = HexDigit(hi), l = HexDigit(lo);
  if (h < 0 || l < 0) return false;
  out = static_cast<std::uint8_t>(h * 16 + l);
  return true;
}

}  // namespace

Uuid Uuid::NewV4() {
  std::array<std::uint8_t, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no entropy source: ids must never be predictable
    }
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return Uuid(b);
}

std::string Uuid::ToString() const {
  static constexpr char kHex[] = "0123456789abcdef";
  // Filled by index: ids are formatted for every row and answer.
  std::string s(36, '-');
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++pos;
    s[pos++] = kHex[bytes_[i] >> 4];
    s[pos++] = kHex[bytes_[i] & 0x0f];
  }
  return s;
}

bool Uuid::IsNil() const {
  for (auto b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

Result<Uuid> ParseUUID(std::string_view s) {
  auto invalid = [&] { return Fail(ErrorKind::kInvalid, "invalid UUID format"); };
  std::array<std::uint8_t, 16> b{};
  if (s.size() == 32) {
    for (std::size_t i = 0; i < 16; ++i) {
      if (!ParseHexPair(s[2 * i], s[2 * i + 1], b[i])) return invalid();
    }
    return Uuid(b);
  }
  if (s.size() == 36 + 9) {
    if (!StartsWithFoldASCII(s, "urn:uuid:")) return invalid();
    s.remove_prefix(9);
  } else if (s.size() == 38) {
    if (s.front() != '{' || s.back() != '}') return invalid();
    s = s.substr(1, 36);
  } else if (s.size() != 36) {
    return Fail(ErrorKind::kInvalid, "invalid UUID length: " + std::to_string(s.size()));
  }
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return invalid();
  static constexpr std::size_t kOffsets[16] = {0,  2,  4,  6,  9,  11, 14, 16,
                                               19, 21, 24, 26, 28, 30, 32, 34};
  for (std::size_t i = 0; i < 16; ++i) {
    if (!ParseHexPair(s[kOffsets[i]], s[kOffsets[i] + 1], b[i])) return invalid();
  }
  return Uuid(b);
}

}  // namespace core
