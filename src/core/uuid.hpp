#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace core {

class Uuid {
 public:
  Uuid() = default;
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A random version 4 UUID from the kernel's cryptographic source.
  static Uuid NewV4();

  // 36-character lower-case hyphenated text.
  std::string ToString() const;
  bool IsNil() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

// Accepts the hyphenated form (any letter case), the same in braces, with the prefix
// "urn:uuid:", and 32 hex digits without hyphens; anything else is an error.
Result<Uuid> ParseUUID(std::string_view s);

}  // namespace core

template <>
struct std::hash<core::Uuid> {
  std::size_t operator()(const core::Uuid& u) const noexcept {
    std::size_t h = 0;
    for (auto b : u.bytes()) h = h * 131 + b;
    return h;
  }
};
