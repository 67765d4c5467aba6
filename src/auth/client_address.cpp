#include "auth/client_address.hpp"

#include <charconv>
#include <optional>

namespace auth {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "ip:port", "[ip]:port" or a bare address, split into host and port ("" for none).
std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view remote) {
  if (remote.starts_with('[')) {
    auto close = remote.find(']');
    if (close == std::string_view::npos) return {remote, {}};
    std::string_view rest = remote.substr(close + 1);
    return {remote.substr(1, close - 1), rest.starts_with(':') ? rest.substr(1) : rest};
  }
  auto colon = remote.rfind(':');
  if (colon != std::string_view::npos && remote.find(':') == colon) {
    return {remote.substr(0, colon), remote.substr(colon + 1)};
  }
  return {remote, {}};
}

// The connection's own address with its host in canonical form; unchanged if not numeric.
std::string CanonicalRemote(std::string_view remote) {
  auto [host, port] = SplitHostPort(remote);
  auto ip = core::ParseIpAddress(host);
  if (!ip) return std::string(remote);
  std::string text = core::FormatIpAddress(*ip);
  if (port.empty()) return text;
  return ip->IsV4() ? text + ":" + std::string(port) : "[" + text + "]:" + std::string(port);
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
    auto ip = core::ParseIpAddress(addr);
    if (!ip) return bad();
    // A network written in IPv4 counts its bits from the IPv4 part.
    const bool v4 = addr.find(':') == std::string_view::npos;
    int bits = prefix.value_or(v4 ? 32 : 128);
    if (bits < 0 || bits > (v4 ? 32 : 128)) return bad();
    out.networks_.push_back(Network{*ip, v4 ? bits + 96 : bits});
  }
  return out;
}

bool TrustedProxies::Contains(const core::IpAddress& ip) const {
  for (const auto& n : networks_) {
    if (ip.In(n.addr, n.prefix)) return true;
  }
  return false;
}

bool TrustedProxies::Contains(std::string_view remote_addr) const {
  auto ip = core::ParseIpAddress(SplitHostPort(remote_addr).first);
  return ip && Contains(*ip);
}

std::string ClientAddress(const http::Request& r, const TrustedProxies& proxies) {
  if (!proxies.Contains(r.remote_addr)) return CanonicalRemote(r.remote_addr);
  auto lines = r.headers.Values("X-Forwarded-For");
  std::string walked;  // the last hop passed, a trusted proxy
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    std::string_view rest = *line;
    while (!rest.empty()) {
      auto comma = rest.rfind(',');
      std::string_view hop = Trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(0, comma);
      if (hop.empty()) continue;
      auto ip = core::ParseIpAddress(SplitHostPort(hop).first);
      if (!ip) return std::string(hop);
      walked = core::FormatIpAddress(*ip);
      if (!proxies.Contains(*ip)) return walked;
    }
  }
  // Every hop a trusted proxy: the farthest one is the best we know.
  return walked.empty() ? CanonicalRemote(r.remote_addr) : walked;
}

}  // namespace auth
