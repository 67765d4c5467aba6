#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Which peer addresses a tenant's URL may not reach: every range of the IANA special-purpose
// address registries that is not globally reachable (loopback, private, shared, link-local,
// documentation, benchmarking, reserved, multicast, ...), and an IPv6 form that carries an
// IPv4 address (mapped, compatible, NAT64, 6to4) when that IPv4 address is refused.
namespace clients {

// ip: 4 bytes (IPv4) or 16 bytes (IPv6), network order.
bool IsRefusedAddress(std::span<const std::uint8_t> ip);

// The same for a numeric address ("10.0.0.1", "::ffff:127.0.0.1"); nullopt when it is not one.
std::optional<bool> IsRefusedAddress(std::string_view numeric);

}  // namespace clients
