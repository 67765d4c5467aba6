#include "clients/address_guard.hpp"

#include <array>
#include <cstring>
#include <vector>

#include "core/ip_address.hpp"

namespace clients {
namespace {

// A refused range as written in the registries. embedded_at: the offset of an IPv4 address
// inside an IPv6 one, which is then judged by that IPv4 address instead; -1 for none.
struct RangeText {
  std::string_view network;
  int prefix;  // bits of the address as written
  int embedded_at = -1;
};

constexpr RangeText kRefusedV4[] = {
    {"0.0.0.0", 8},        // "this network"
    {"10.0.0.0", 8},       // private
    {"100.64.0.0", 10},    // shared address space (carrier NAT; cloud metadata lives here too)
    {"127.0.0.0", 8},      // loopback
    {"169.254.0.0", 16},   // link-local (cloud metadata)
    {"172.16.0.0", 12},    // private
    {"192.0.0.0", 24},     // IETF protocol assignments
    {"192.0.2.0", 24},     // documentation
    {"192.88.99.0", 24},   // 6to4 relay anycast, retired
    {"192.168.0.0", 16},   // private
    {"198.18.0.0", 15},    // benchmarking
    {"198.51.100.0", 24},  // documentation
    {"203.0.113.0", 24},   // documentation
    {"224.0.0.0", 4},      // multicast
    {"240.0.0.0", 4},      // reserved, and the limited broadcast address
};

// First match wins, so the single addresses come before ::/96. IPv4-mapped addresses
// (::ffff:0:0/96) are held as IPv4 and judged by the table above.
constexpr RangeText kRefusedV6[] = {
    {"::", 128},            // unspecified
    {"::1", 128},           // loopback
    {"::", 96, 12},         // IPv4-compatible, retired
    {"64:ff9b::", 96, 12},  // NAT64, well-known prefix
    {"64:ff9b:1::", 48},    // NAT64, local use: where the IPv4 part sits is local too
    {"100::", 64},          // discard-only
    {"2001::", 32},         // Teredo: the IPv4 peer behind it is hidden
    {"2001:2::", 48},       // benchmarking
    {"2001:10::", 28},      // ORCHID, retired
    {"2001:db8::", 32},     // documentation
    {"2002::", 16, 2},      // 6to4
    {"3fff::", 20},         // documentation
    {"5f00::", 16},         // segment routing identifiers
    {"fc00::", 7},          // unique-local
    {"fe80::", 10},         // link-local
    {"fec0::", 10},         // site-local, retired
    {"ff00::", 8},          // multicast
};

struct Range {
  core::IpAddress network;
  int prefix;  // IPv6 bits
  int embedded_at;
};

std::vector<Range> Compile(std::span<const RangeText> texts, int extra_bits) {
  std::vector<Range> out;
  for (const auto& t : texts) {
    // Fixed text: a typo ends the process on the first check, in every test of the guard.
    out.push_back(
        Range{core::ParseIpAddress(t.network).value(), t.prefix + extra_bits, t.embedded_at});
  }
  return out;
}

const std::vector<Range>& RefusedV4Ranges() {
  static const std::vector<Range> kRanges = Compile(kRefusedV4, 96);
  return kRanges;
}

const std::vector<Range>& RefusedV6Ranges() {
  static const std::vector<Range> kRanges = Compile(kRefusedV6, 0);
  return kRanges;
}

bool Refused(const core::IpAddress& ip) {
  if (ip.IsV4()) {
    for (const auto& r : RefusedV4Ranges()) {
      if (ip.In(r.network, r.prefix)) return true;
    }
    return false;
  }
  for (const auto& r : RefusedV6Ranges()) {
    if (!ip.In(r.network, r.prefix)) continue;
    if (r.embedded_at < 0) return true;
    core::IpAddress v4;
    v4.bytes[10] = v4.bytes[11] = 0xff;
    std::memcpy(v4.bytes.data() + 12, ip.bytes.data() + r.embedded_at, 4);
    return Refused(v4);
  }
  return false;
}

}  // namespace

bool IsRefusedAddress(std::span<const std::uint8_t> ip) {
  core::IpAddress a;
  if (ip.size() == 4) {
    a.bytes[10] = a.bytes[11] = 0xff;
    std::memcpy(a.bytes.data() + 12, ip.data(), 4);
  } else if (ip.size() == 16) {
    std::memcpy(a.bytes.data(), ip.data(), 16);
  } else {
    return true;
  }
  return Refused(a);
}

std::optional<bool> IsRefusedAddress(std::string_view numeric) {
  auto ip = core::ParseIpAddress(numeric);
  if (!ip) return std::nullopt;
  return Refused(*ip);
}

}  // namespace clients
