#include "core/ip_address.hpp"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace core {

bool IpAddress::IsV4() const {
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

IpAddress IpAddress::Masked(int prefix) const {
  IpAddress out;
  prefix = prefix < 0 ? 0 : (prefix > 128 ? 128 : prefix);
  const int full = prefix / 8, rest = prefix % 8;
  std::memcpy(out.bytes.data(), bytes.data(), static_cast<std::size_t>(full));
  if (rest != 0) out.bytes[full] = static_cast<std::uint8_t>(bytes[full] & (0xff << (8 - rest)));
  return out;
}

bool IpAddress::In(const IpAddress& network, int prefix) const {
  return Masked(prefix) == network.Masked(prefix);
}

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  // inet_pton needs a terminated string; no address is longer than this.
  char buf[INET6_ADDRSTRLEN];
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IpAddress out;
  in_addr v4{};
  if (::inet_pton(AF_INET, buf, &v4) == 1) {
    out.bytes[10] = out.bytes[11] = 0xff;
    std::memcpy(out.bytes.data() + 12, &v4, 4);
    return out;
  }
  if (::inet_pton(AF_INET6, buf, out.bytes.data()) == 1) return out;
  return std::nullopt;
}

std::string FormatIpAddress(const IpAddress& ip) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (ip.IsV4()) {
    ::inet_ntop(AF_INET, ip.bytes.data() + 12, buf, sizeof buf);
    return buf;
  }
  // RFC 5952: groups without leading zeros, the first longest run of two or more zero
  // groups as "::"; written here since inet_ntop prints some ::a.b.c.d forms dotted.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (ip.bytes[2 * i] != 0 || ip.bytes[2 * i + 1] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && ip.bytes[2 * j] == 0 && ip.bytes[2 * j + 1] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && !out.ends_with(':')) out += ':';
    char group[5];
    std::snprintf(group, sizeof group, "%x", (ip.bytes[2 * i] << 8) | ip.bytes[2 * i + 1]);
    out += group;
  }
  return out;
}

}  // namespace core
