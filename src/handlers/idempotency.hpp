#pragma once

#include <chrono>
#include <memory>

#include "handlers/module.hpp"
#include "http/http.hpp"

namespace services {
class IdempotencyService;
}

// Safe retries of creating requests: a client that sends an Idempotency-Key and retries
// (after a time-out, a dropped connection) gets the first answer again instead of a second
// record.
namespace handlers {

// Whether a route takes an Idempotency-Key: the POSTs of tenant routes that create a record
// (their description answers 201).
bool TakesIdempotencyKey(const Route& route);

// How long a request holds its key before a retry may take it over, as though its instance
// had died: streamed bodies (uploads) may take far longer than the request time-out.
std::chrono::seconds IdempotencyLease(const RouteInfo& info, std::chrono::milliseconds timeout);

// inner behind the key: without the header the request runs as before. With it, the first
// request runs and its 2xx answer is kept for a day per tenant, user and key; a repeat with
// the same method, target and body gets it again with "Idempotent-Replayed: true", one with
// another request 422, one while the first still runs 409. Any other answer gives the key up,
// so that a retry runs afresh. A streamed body is hashed as the handler reads it.
http::Handler WithIdempotency(std::shared_ptr<services::IdempotencyService> keys, bool streams_body,
                              std::chrono::seconds lease, http::Handler inner);

// The module that keeps the keys: their service and the job that removes expired ones.
class IdempotencyModule {
 public:
  static void Provide(ServiceRegistry& s);
  static void AddJobs(jobs::Registry& jobs, const ServiceRegistry& s);
};

}  // namespace handlers
