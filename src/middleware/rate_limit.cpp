#include "middleware/rate_limit.hpp"

#include <algorithm>
#include <iterator>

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

TokenBucket::TimePoint TokenBucket::Now() const {
  return clock_ ? clock_->Now() : core::DefaultClock().Now();
}

bool TokenBucket::Allow(std::string_view key) {
  const TimePoint now = Now();
  std::lock_guard lock(mu_);
  auto it = buckets_.find(std::string(key));
  if (it == buckets_.end()) {
    it = buckets_.emplace(std::string(key), Bucket{static_cast<double>(burst_), now}).first;
  }
  Bucket& b = it->second;
  // A clock set back (tests, a corrected system time) adds nothing.
  double elapsed = std::max(0.0, std::chrono::duration<double>(now - b.last).count());
  b.tokens = std::min(b.tokens + elapsed * rate_, static_cast<double>(burst_));
  b.last = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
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
    std::string_view key = AddressHost(address);
    if (self->Allow(key)) return next(r, w);
    core::log::Warn("rate limit exceeded", {{"ip", key}, {"path", r.path}});
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("Retry-After", std::to_string(kRetryAfterSeconds));
    w.WriteHeader(429);
    w.Write(R"({"error":"rate limit exceeded, try again later"})");
  };
}

}  // namespace middleware
