#include "middleware/bulkhead.hpp"

#include "core/log.hpp"

namespace middleware {

http::Handler Bulkhead::Wrap(http::Handler next) {
  return [self = shared_from_this(), next = std::move(next)](http::Request& r,
                                                             http::ResponseWriter& w) {
    if (self->in_flight_.fetch_add(1, std::memory_order_acq_rel) >= self->limit_) {
      self->in_flight_.fetch_sub(1, std::memory_order_acq_rel);
      core::log::Warn("bulkhead full", {{"class", self->name_}, {"path", r.path}});
      w.Header().Set("Content-Type", "application/json");
      w.Header().Set("Retry-After", std::to_string(kRetryAfterSeconds));
      w.WriteHeader(503);
      w.Write("{\"error\":\"too many requests in flight, try again later\"}\n");
      return;
    }
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { n.fetch_sub(1, std::memory_order_acq_rel); }
    } leave{self->in_flight_};
    next(r, w);
  };
}

Bulkheads Bulkheads::FromConfig(const core::Config& config) {
  return {std::make_shared<Bulkhead>("ai", config.bulkhead_ai),
          std::make_shared<Bulkhead>("caldav", config.bulkhead_caldav),
          std::make_shared<Bulkhead>("storage", config.bulkhead_storage)};
}

}  // namespace middleware
