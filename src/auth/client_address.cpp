#include "auth/client_address.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <optional>

namespace auth {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// IPv4 becomes its IPv4-mapped IPv6 form so that one comparison serves both.
std::optional<std::array<std::uint8_t, 16>> ParseIP(std::string_view text, bool* is_v4) {
  std::string s(text);
  std::array<std::uint8_t, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    if (is_v4) *is_v4 = true;
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    if (is_v4) *is_v4 = false;
    return out;
  }
  return std::nullopt;
}

// The host part of "ip:port", "[ip]:port" or a bare address.
std::string_view HostOf(std::string_view remote) {
  if (!remote.empty() && remote.front() == '[') {
    auto close = remote.find(']');
    return close == std::string_view::npos ? remote : remote.substr(1, close - 1);
  }
  auto colon = remote.rfind(':');
  if (colon != std::string_view::npos && remote.find(':') == colon) return remote.substr(0, colon);
  return remote;
}

}  // namespace

core::Result<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies out;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (item.empty()) continue;
    auto bad = [&] {
      return core::Fail(core::ErrorKind::kInvalid,
                        "invalid trusted proxy address: " + std::string(item));
    };
    std::string_view addr = item;
    std::optional<int> prefix;
    if (auto slash = item.find('/'); slash != std::string_view::npos) {
      addr = item.substr(0, slash);
      int p = -1;
      auto digits = item.substr(slash + 1);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), p);
      if (ec != std::errc() || end != digits.data() + digits.size()) return bad();
      prefix = p;
    }
    bool v4 = false;
    auto ip = ParseIP(addr, &v4);
    if (!ip) return bad();
    int bits = prefix.value_or(v4 ? 32 : 128);
    if (bits < 0 || bits > (v4 ? 32 : 128)) return bad();
    out.networks_.push_back(Network{*ip, v4 ? bits + 96 : bits});
  }
  return out;
}

bool TrustedProxies::Contains(std::string_view remote_addr) const {
  auto ip = ParseIP(HostOf(remote_addr), nullptr);
  if (!ip) return false;
  for (const auto& n : networks_) {
    int full = n.prefix / 8, rest = n.prefix % 8;
    if (std::memcmp(ip->data(), n.addr.data(), static_cast<std::size_t>(full)) != 0) continue;
    if (rest != 0) {
      auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
      if (((*ip)[full] & mask) != (n.addr[full] & mask)) continue;
    }
    return true;
  }
  return false;
}

std::string ClientAddress(const http::Request& r, const TrustedProxies& proxies) {
  std::string_view forwarded = r.headers.Get("X-Forwarded-For");
  if (!forwarded.empty() && proxies.Contains(r.remote_addr)) return std::string(forwarded);
  return r.remote_addr;
}

}  // namespace auth
