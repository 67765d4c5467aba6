#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Which peer addresses a tenant's URL may not reach: loopback, link-local, private
// (RFC 1918, IPv6 site-local), unique-local, unspecified and multicast addresses, and the
// IPv4-mapped IPv6 forms of each.
namespace clients {

// ip: 4 bytes (IPv4) or 16 bytes (IPv6), network order.
bool IsRefusedAddress(std::span<const std::uint8_t> ip);

// The same for a numeric address ("10.0.0.1", "::ffff:127.0.0.1"); nullopt when it is not one.
std::optional<bool> IsRefusedAddress(std::string_view numeric);

}  // namespace clients
