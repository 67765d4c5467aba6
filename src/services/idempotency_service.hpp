#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/uuid.hpp"
#include "db/db.hpp"

namespace services {

// Which request a key belongs to: the caller's tenant, the caller and the client's key.
struct IdempotencyScope {
  core::Uuid tenant;
  core::Uuid user;
  std::string key;
};

// The answer kept for a key, to be answered again to a retry.
struct StoredAnswer {
  int status = 0;
  std::string content_type;
  std::string location;
  std::string etag;
  std::string body;
};

// The key is this request's now, under the claim given.
struct KeyClaimed {
  core::Uuid claim;
};
// The key is held by another request: still running (no answer), or finished with answer.
struct KeyHeld {
  std::optional<std::string> fingerprint;  // of the request that took it; unknown while a
                                           // streamed body is still being read
  std::optional<StoredAnswer> answer;
};
using KeyClaim = std::variant<KeyClaimed, KeyHeld>;

// The first answers to creating requests that carry an Idempotency-Key, kept in the database
// so that a retry through any instance of the fleet finds them.
class IdempotencyService {
 public:
  // How long a finished answer is answered again.
  static constexpr std::chrono::hours kRetention{24};

  explicit IdempotencyService(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

  // Takes the key for a request with the fingerprint given (nullopt: not known yet), unless
  // a live row holds it. A row past its retention, or one whose request has held it past
  // lease without finishing (its instance died), is taken over.
  core::Result<KeyClaim> Claim(const IdempotencyScope& scope,
                               const std::optional<std::string>& fingerprint,
                               core::Clock::TimePoint now, std::chrono::seconds lease);
  // Keeps the answer of the request that holds claim; the fingerprint, when given, replaces
  // the one it was claimed with.
  core::Status Complete(const IdempotencyScope& scope, const core::Uuid& claim,
                        const std::optional<std::string>& fingerprint, const StoredAnswer& answer);
  // Gives the key up (the request failed): a retry runs afresh.
  core::Status Release(const IdempotencyScope& scope, const core::Uuid& claim);
  // Removes the rows past their retention, in batches; the number removed.
  core::Result<std::int64_t> RemoveExpired(core::Clock::TimePoint now);

 private:
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace services
