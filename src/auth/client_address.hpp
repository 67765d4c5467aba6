#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/ip_address.hpp"
#include "http/http.hpp"

namespace auth {

// Addresses and networks whose "X-Forwarded-For" is believed.
class TrustedProxies {
 public:
  // Comma-separated addresses or CIDR networks, e.g. "127.0.0.0/8, ::1, 10.1.0.0/16".
  static core::Result<TrustedProxies> Parse(std::string_view list);
  // Whether the connection's remote address ("ip:port" or "[ip]:port") is trusted.
  bool Contains(std::string_view remote_addr) const;
  bool Contains(const core::IpAddress& ip) const;

 private:
  struct Network {
    core::IpAddress addr;
    int prefix = 128;  // IPv6 bits: an IPv4 /n is /(96 + n)
  };
  std::vector<Network> networks_;
};

// The client address of the audit log and the rate limiter. From a trusted proxy: the
// right-most "X-Forwarded-For" hop (all its lines read as one list) that is not itself a
// trusted proxy, canonical and without a port, since every hop left of it may be written by
// the client; a hop that is not an address ends the walk and is taken as written. Otherwise,
// or without the header: the connection's remote address, its host canonical, its port kept.
std::string ClientAddress(const http::Request& r, const TrustedProxies& proxies);

}  // namespace auth
