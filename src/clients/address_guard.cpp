#include "clients/address_guard.hpp"

#include <arpa/inet.h>

#include <array>

namespace clients {
namespace {

bool RefusedV4(std::span<const std::uint8_t, 4> a) {
  return a[0] == 0 ||                                                 // unspecified, "this network"
         a[0] == 127 ||                                               // loopback
         a[0] == 10 ||                                                // private
         (a[0] == 172 && (a[1] & 0xf0) == 16) ||                      // private 172.16/12
         (a[0] == 192 && a[1] == 168) ||                              // private
         (a[0] == 169 && a[1] == 254) ||                              // link-local (cloud metadata)
         (a[0] & 0xf0) == 224 ||                                      // multicast
         (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255);  // broadcast
}

bool RefusedV6(std::span<const std::uint8_t, 16> a) {
  bool zero_prefix = true;  // first 80 bits zero
  for (int i = 0; i < 10; ++i) zero_prefix = zero_prefix && a[i] == 0;
  if (zero_prefix && a[10] == 0xff && a[11] == 0xff) {  // ::ffff:a.b.c.d
    return RefusedV4(a.subspan<12, 4>());
  }
  bool zero_high =
      zero_prefix && a[10] == 0 && a[11] == 0 && a[12] == 0 && a[13] == 0 && a[14] == 0;
  if (zero_high && (a[15] == 0 || a[15] == 1)) return true;  // :: and ::1
  if ((a[0] & 0xfe) == 0xfc) return true;                    // unique-local fc00::/7
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;    // link-local fe80::/10
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return true;    // site-local fec0::/10
  return a[0] == 0xff;                                       // multicast
}

}  // namespace

bool IsRefusedAddress(std::span<const std::uint8_t> ip) {
  if (ip.size() == 4) return RefusedV4(ip.first<4>());
  if (ip.size() == 16) return RefusedV6(ip.first<16>());
  return true;
}

std::optional<bool> IsRefusedAddress(std::string_view numeric) {
  std::string text(numeric);
  std::array<std::uint8_t, 16> buf{};
  if (::inet_pton(AF_INET, text.c_str(), buf.data()) == 1) {
    return IsRefusedAddress(std::span<const std::uint8_t>(buf.data(), 4));
  }
  if (::inet_pton(AF_INET6, text.c_str(), buf.data()) == 1) {
    return IsRefusedAddress(std::span<const std::uint8_t>(buf.data(), 16));
  }
  return std::nullopt;
}

}  // namespace clients
