#include "middleware/rate_limit.hpp"

#include <algorithm>
#include <cmath>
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

core::Result<core::TakeResult> MemoryTokenBuckets::TakeAll(std::span<const std::string> keys,
                                                           double rate, int burst,
                                                           core::Clock::TimePoint now) {
  std::lock_guard lock(mu_);
  // A map's elements stay where they are while more are added.
  std::vector<Bucket*> held(keys.size());
  bool all = true;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto it = buckets_.try_emplace(keys[i], Bucket{static_cast<double>(burst), now}).first;
    Bucket& b = it->second;
    // A clock behind the last refill (tests, a corrected system time) adds nothing, and the
    // refill time never goes back, so that no skew between clocks buys tokens.
    double elapsed = std::max(0.0, std::chrono::duration<double>(now - b.last).count());
    b.tokens = std::min(b.tokens + elapsed * rate, static_cast<double>(burst));
    b.last = std::max(b.last, now);
    all = all && b.tokens >= 1;
    held[i] = &b;
  }
  core::TakeResult out{all, static_cast<double>(burst)};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (all) held[i]->tokens -= 1;
    out.left = std::min(out.left, held[i]->tokens);
  }
  return out;
}

core::Status MemoryTokenBuckets::RemoveIdle(core::Clock::TimePoint cutoff) {
  std::lock_guard lock(mu_);
  std::erase_if(buckets_, [&](const auto& kv) { return kv.second.last < cutoff; });
  return {};
}

std::size_t MemoryTokenBuckets::size() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

TokenBucket::TimePoint TokenBucket::Now() const {
  return clock_ ? clock_->Now() : core::DefaultClock().Now();
}

core::Result<bool> TokenBucket::Take(std::string_view key) {
  const std::string keys[] = {std::string(key)};
  auto took = TakeAll(keys);
  if (!took) return std::unexpected(took.error());
  return took->taken;
}

core::Result<core::TakeResult> TokenBucket::TakeAll(std::span<const std::string> keys) {
  return store_->TakeAll(keys, rate_, burst_, Now());
}

void TokenBucket::SetLimitHeaders(http::Headers& h, double left) const {
  const double remaining = std::max(0.0, std::floor(left));
  const double to_full = rate_ > 0 ? std::ceil((burst_ - left) / rate_) : 0;
  h.Set("RateLimit-Limit", std::to_string(burst_));
  h.Set("RateLimit-Remaining", std::to_string(static_cast<long long>(remaining)));
  h.Set("RateLimit-Reset", std::to_string(static_cast<long long>(std::max(0.0, to_full))));
}

core::Status TokenBucket::Cleanup(TimePoint now) { return store_->RemoveIdle(now - kIdleLimit); }

http::Handler TokenBucket::LimitFunc(http::Handler next, FailureAnswer failed) {
  return [self = shared_from_this(), next = std::move(next), failed = std::move(failed)](
             http::Request& r, http::ResponseWriter& w) {
    std::string_view address =
        r.ctx.ip_address ? std::string_view(*r.ctx.ip_address) : std::string_view(r.remote_addr);
    std::string address_key = AddressKey(address);
    // Distinct prefixes keep an address and a user id from ever naming one bucket.
    std::vector<std::string> keys = {"ip " + address_key};
    if (r.ctx.user_id) keys.push_back("user " + r.ctx.user_id->ToString());
    auto taken = self->TakeAll(keys);
    if (!taken) return failed(w, taken.error());
    self->SetLimitHeaders(w.Header(), taken->left);
    if (taken->taken) return next(r, w);
    core::log::Warn("rate limit exceeded", {{"ip", address_key}, {"path", r.path}});
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("Retry-After", std::to_string(kRetryAfterSeconds));
    w.WriteHeader(429);
    w.Write(R"({"error":"rate limit exceeded, try again later"})");
  };
}

}  // namespace middleware
