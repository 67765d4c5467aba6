#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/config.hpp"
#include "http/http.hpp"

namespace middleware {

// A bound on the requests in flight of one route class that waits on a slow peer (the AI
// routes, a manual calendar sync, storage transfers), so that a stalled peer holds at most
// that many handler threads and every other route keeps its own. Beyond the bound the
// answer is 503 {"error":"too many requests in flight, try again later"} with "Retry-After".
class Bulkhead : public std::enable_shared_from_this<Bulkhead> {
 public:
  static constexpr int kRetryAfterSeconds = 5;

  Bulkhead(std::string name, int limit) : name_(std::move(name)), limit_(limit) {}

  // next behind the bound; the handler keeps the bulkhead alive.
  http::Handler Wrap(http::Handler next);

  const std::string& name() const { return name_; }
  int limit() const { return limit_; }
  int in_flight() const { return in_flight_.load(std::memory_order_relaxed); }

 private:
  std::string name_;
  int limit_;
  std::atomic<int> in_flight_{0};
};

// One bulkhead per route class, sized by the BULKHEAD_* settings; routes of one class
// share it.
struct Bulkheads {
  std::shared_ptr<Bulkhead> ai;
  std::shared_ptr<Bulkhead> caldav;
  std::shared_ptr<Bulkhead> storage;

  static Bulkheads FromConfig(const core::Config& config);
};

}  // namespace middleware
