#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace core {

// What a take found: whether the tokens were taken, and the fewest tokens any of the buckets
// holds after it (a fraction while one refills, below zero for a debt).
struct TakeResult {
  bool taken = false;
  double left = 0;
};

// Token buckets by key, each refilled at rate tokens per second up to burst, a new one full.
// The rate limiter of the HTTP chain asks through this interface alone; the store that every
// instance shares keeps the buckets in the database (services::TokenBucketService).
class TokenBuckets {
 public:
  virtual ~TokenBuckets() = default;
  // Refills each key's bucket to now (a now before its last refill adds nothing), then takes
  // one token from each if every one holds one, otherwise none.
  virtual Result<TakeResult> TakeAll(std::span<const std::string> keys, double rate, int burst,
                                     Clock::TimePoint now) = 0;
  // Removes the buckets last refilled before cutoff.
  virtual Status RemoveIdle(Clock::TimePoint cutoff) = 0;
};

}  // namespace core
