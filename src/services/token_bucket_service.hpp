#pragma once

#include <memory>
#include <span>
#include <string>

#include "core/token_buckets.hpp"
#include "db/db.hpp"

namespace services {

// The rate limiter's buckets in the database, one row per key, so that every instance over
// the database takes from the same bucket: a client gets the limit once, not once per
// instance. A call refills and takes in one statement, one round trip.
class TokenBucketService final : public core::TokenBuckets {
 public:
  explicit TokenBucketService(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

  core::Result<core::TakeResult> TakeAll(std::span<const std::string> keys, double rate, int burst,
                                         core::Clock::TimePoint now) override;
  core::Status RemoveIdle(core::Clock::TimePoint cutoff) override;

 private:
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace services
