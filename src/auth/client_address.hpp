#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "http/http.hpp"

namespace auth {

// Addresses and networks whose "X-Forwarded-For" is believed.
class TrustedProxies {
 public:
  // Comma-separated addresses or CIDR networks, e.g. "127.0.0.0/8, ::1, 10.1.0.0/16".
  static core::Result<TrustedProxies> Parse(std::string_view list);
  // Whether the connection's remote address ("ip:port" or "[ip]:port") is trusted.
  bool Contains(std::string_view remote_addr) const;

 private:
  struct Network {
    std::array<std::uint8_t, 16> addr{};  // IPv4 as IPv4-mapped IPv6
    int prefix = 128;
  };
  std::vector<Network> networks_;
};

// The client address of the audit log and the rate limiter: the first "X-Forwarded-For"
// value taken whole when the connection comes from a trusted proxy, otherwise the
// connection's remote address with its port.
std::string ClientAddress(const http::Request& r, const TrustedProxies& proxies);

}  // namespace auth
