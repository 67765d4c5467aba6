#include "middleware/rate_limit.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include "core/ip_address.hpp"
#include "core/log.hpp"

namespace middleware {

std::string_view AddressHost(std::string_view address) {
  if (address.starts_with('[')) {
    auto close = address.find(']');
    if (close != std::string_view::npos) return address.substr(1, close - 1);
    return address;
  }
  // One colon is a port; several are an IPv6 address without one.
  auto colon = address.find(':');
  if (colon != std::string_view::npos && address.find(':', colon + 1) == std::string_view::npos) {
    return address.substr(0, colon);
  }
  return address;
}

std::string AddressKey(std::string_view address) {
  std::string_view host = AddressHost(address);
  auto ip = core::ParseIpAddress(host);
  if (!ip) return std::string(host);
  if (ip->IsV4()) return core::FormatIpAddress(*ip);
  return core::FormatIpAddress(ip->Masked(64)) + "/64";
}

TokenBucket::TimePoint TokenBucket::Now() const {
  return clock_ ? clock_->Now() : core::DefaultClock().Now();
}

bool TokenBucket::Allow(std::string_view key) {
  const std::string keys[] = {std::string(key)};
  return AllowAll(keys);
}

bool TokenBucket::AllowAll(std::span<const std::string> keys) {
  const TimePoint now = Now();
  std::lock_guard lock(mu_);
  // A map's elements stay where they are while more are added.
  std::vector<Bucket*> held(keys.size());
  bool all = true;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto it = buckets_.try_emplace(keys[i], Bucket{static_cast<double>(burst_), now}).first;
    Bucket& b = it->second;
    // A clock set back (tests, a corrected system time) adds nothing.
    double elapsed = std::max(0.0, std::chrono::duration<double>(now - b.last).count());
    b.tokens = std::min(b.tokens + elapsed * rate_, static_cast<double>(burst_));
    b.last = now;
    all = all && b.tokens >= 1;
    held[i] = &b;
  }
  if (!all) return false;
  for (std::size_t i = 0; i < keys.size(); ++i) held[i]->tokens -= 1;
  return true;
}

void TokenBucket::Cleanup(TimePoint now) {
  const TimePoint cutoff = now - kIdleLimit;
  std::lock_guard lock(mu_);
  std::erase_if(buckets_, [&](const auto& kv) { return kv.second.last < cutoff; });
}

std::size_t TokenBucket::size() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

http::Handler TokenBucket::LimitFunc(http::Handler next) {
  return [self = shared_from_this(), next = std::move(next)](http::Request& r,
                                                             http::ResponseWriter& w) {
    std::string_view address =
        r.ctx.ip_address ? std::string_view(*r.ctx.ip_address) : std::string_view(r.remote_addr);
    std::string address_key = AddressKey(address);
    // Distinct prefixes keep an address and a user id from ever naming one bucket.
    std::vector<std::string> keys = {"ip " + address_key};
    if (r.ctx.user_id) keys.push_back("user " + r.ctx.user_id->ToString());
    if (self->AllowAll(keys)) return next(r, w);
    core::log::Warn("rate limit exceeded", {{"ip", address_key}, {"path", r.path}});
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("Retry-After", std::to_string(kRetryAfterSeconds));
    w.WriteHeader(429);
    w.Write(R"({"error":"rate limit exceeded, try again later"})");
  };
}

}  // namespace middleware
