#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/token_buckets.hpp"
#include "http/http.hpp"

namespace middleware {

// Token buckets kept in the memory of one process: for a single process alone (tests, tools);
// instances behind one load balancer share the database's store instead.
class MemoryTokenBuckets final : public core::TokenBuckets {
 public:
  core::Result<core::TakeResult> TakeAll(std::span<const std::string> keys, double rate, int burst,
                                         core::Clock::TimePoint now) override;
  core::Status RemoveIdle(core::Clock::TimePoint cutoff) override;
  std::size_t size() const;

 private:
  struct Bucket {
    double tokens = 0;
    core::Clock::TimePoint last;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
};

// A token-bucket limiter: the paid, slow AI routes share one, so that a client may burst
// `burst` calls and then one per 1/rate seconds. A request takes a token from its address's
// bucket and, when signed in, from its user's, so that neither a new address nor a new
// account alone buys more calls. A refused request is answered 429 and its handler does not
// run. The buckets live in a store of their own, so that every instance takes from the same.
// Every answer past the limiter says where the client stands (RateLimit-Limit: the burst,
// RateLimit-Remaining: whole tokens left, RateLimit-Reset: seconds until the bucket is full).
class TokenBucket : public std::enable_shared_from_this<TokenBucket> {
 public:
  using TimePoint = core::Clock::TimePoint;
  // How a failure of the store is answered (the error map of the layer above).
  using FailureAnswer = std::function<void(http::ResponseWriter&, const core::Error&)>;
  static constexpr int kRetryAfterSeconds = 10;
  // Buckets untouched this long are dropped by Cleanup; by then they would be full again.
  static constexpr std::chrono::seconds kIdleLimit{600};

  // rate: tokens added per second; burst: the most a bucket holds, and a new one's content.
  // now: the process clock unless a test gives its own. Without a store, one in memory.
  TokenBucket(double rate, int burst, const core::Clock* clock = nullptr)
      : TokenBucket(std::make_shared<MemoryTokenBuckets>(), rate, burst, clock) {}
  TokenBucket(std::shared_ptr<core::TokenBuckets> store, double rate, int burst,
              const core::Clock* clock = nullptr)
      : store_(std::move(store)), rate_(rate), burst_(burst), clock_(clock) {}

  // Takes one token from key's bucket if it holds one; refills it first, also when refusing.
  core::Result<bool> Take(std::string_view key);
  // Takes one token from each bucket if every one holds one, otherwise none; refills all.
  core::Result<core::TakeResult> TakeAll(std::span<const std::string> keys);
  // next behind the limiter (which it keeps alive), keyed by AddressKey of the address that
  // authentication put in the request context (trusted-proxy rule) and by the user id, so that
  // neither a forged "X-Forwarded-For" nor a new connection gives a client a fresh bucket.
  // A store that fails lets nothing through: failed answers the request.
  http::Handler LimitFunc(http::Handler next, FailureAnswer failed);
  // Drops the buckets idle for longer than kIdleLimit at now.
  core::Status Cleanup(TimePoint now);

 private:
  TimePoint Now() const;
  // The RateLimit-* fields for a bucket holding `left` tokens.
  void SetLimitHeaders(http::Headers& h, double left) const;

  std::shared_ptr<core::TokenBuckets> store_;
  double rate_;
  int burst_;
  const core::Clock* clock_;
};

// The host part of a client address: "192.0.2.7:53012" and "[2001:db8::1]:53012" lose
// their port; an address without one (a forwarded "2001:db8::1" or "192.0.2.7") is kept.
std::string_view AddressHost(std::string_view address);

// The bucket of a client address: its host in canonical form, an IPv6 address as its /64
// (one subscriber's usual allocation, "2001:db8:1:2::/64"); text that is no address is its
// own key.
std::string AddressKey(std::string_view address);

}  // namespace middleware
