#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Numeric IP addresses in one form for IPv4 and IPv6, so that every spelling of an address
// compares, prints and groups the same (client addresses, trusted proxies, limiter keys).
namespace core {

struct IpAddress {
  // IPv4 is held as its IPv4-mapped IPv6 form (::ffff:a.b.c.d), network order.
  std::array<std::uint8_t, 16> bytes{};

  bool IsV4() const;
  // The first prefix bits of the address, the rest zero (IPv6 bit positions).
  IpAddress Masked(int prefix) const;
  // Whether the first prefix bits equal those of network.
  bool In(const IpAddress& network, int prefix) const;
  auto operator<=>(const IpAddress&) const = default;
};

// A numeric IPv4 or IPv6 address without port, brackets or zone; nullopt for anything else.
std::optional<IpAddress> ParseIpAddress(std::string_view text);

// The canonical text: dotted quad for IPv4 and IPv4-mapped addresses, otherwise lower-case
// IPv6 with the longest run of zero groups shortened (RFC 5952).
std::string FormatIpAddress(const IpAddress& ip);

}  // namespace core
