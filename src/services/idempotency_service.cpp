#include "services/idempotency_service.hpp"

#include "core/time.hpp"
#include "db/record.hpp"

namespace services {
namespace {

// $1 tenant, $2 user, $3 key, $4 fingerprint, $5 claim, $6 locked until, $7 expires at,
// $8 now. Answers the claim when the row is this request's.
const db::Query kClaimKey{
    "claim_idempotency_key",
    "INSERT INTO idempotency_keys AS k (tenant_id, user_id, idem_key, fingerprint, claim, "
    "locked_until, expires_at) VALUES ($1, $2, $3, $4, $5, $6::timestamptz, $7::timestamptz) "
    "ON CONFLICT (tenant_id, user_id, idem_key) DO UPDATE SET "
    "fingerprint = EXCLUDED.fingerprint, claim = EXCLUDED.claim, "
    "locked_until = EXCLUDED.locked_until, expires_at = EXCLUDED.expires_at, status = NULL, "
    "content_type = NULL, location = NULL, etag = NULL, body = NULL "
    "WHERE k.expires_at <= $8::timestamptz "
    "OR (k.status IS NULL AND k.locked_until <= $8::timestamptz) "
    "RETURNING claim"};

const db::Query kReadKey{"read_idempotency_key",
                         "SELECT fingerprint, status, content_type, location, etag, body "
                         "FROM idempotency_keys "
                         "WHERE tenant_id = $1 AND user_id = $2 AND idem_key = $3"};

const db::Query kCompleteKey{
    "complete_idempotency_key",
    "UPDATE idempotency_keys SET status = $5, content_type = $6, location = $7, etag = $8, "
    "body = $9, fingerprint = COALESCE($10, fingerprint) "
    "WHERE tenant_id = $1 AND user_id = $2 AND idem_key = $3 AND claim = $4"};

const db::Query kReleaseKey{"release_idempotency_key",
                            "DELETE FROM idempotency_keys "
                            "WHERE tenant_id = $1 AND user_id = $2 AND idem_key = $3 "
                            "AND claim = $4"};

// One batch; the job repeats it while batches come back full.
constexpr int kRemoveBatch = 5000;
const db::Query kRemoveExpired{
    "remove_expired_idempotency_keys",
    "DELETE FROM idempotency_keys WHERE ctid IN (SELECT ctid FROM idempotency_keys "
    "WHERE expires_at <= $1::timestamptz LIMIT $2)"};

// A row that was released between the claim and its read is claimed again, a few times.
constexpr int kClaimAttempts = 3;

std::string Instant(core::Clock::TimePoint t) {
  return core::FormatRFC3339UTC(std::chrono::floor<std::chrono::microseconds>(t));
}

std::optional<std::string> TextOrNull(const db::Rows& rows, int col) {
  if (rows.IsNull(0, col)) return std::nullopt;
  return std::string(rows.Text(0, col));
}

}  // namespace

core::Result<KeyClaim> IdempotencyService::Claim(const IdempotencyScope& scope,
                                                 const std::optional<std::string>& fingerprint,
                                                 core::Clock::TimePoint now,
                                                 std::chrono::seconds lease) {
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    const core::Uuid claim = core::Uuid::NewV4();
    auto claimed = db::Run(*pool_, kClaimKey, scope.tenant, scope.user, scope.key, fingerprint,
                           claim, Instant(now + lease), Instant(now + kRetention), Instant(now));
    if (!claimed) return core::Fail(claimed.error().Wrap("claiming idempotency key"));
    if (claimed->size() == 1) return KeyClaimed{claim};

    auto held = db::Run(*pool_, kReadKey, scope.tenant, scope.user, scope.key);
    if (!held) return core::Fail(held.error().Wrap("reading idempotency key"));
    if (held->size() == 0) continue;
    KeyHeld out{TextOrNull(*held, 0), std::nullopt};
    if (!held->IsNull(0, 1)) {
      StoredAnswer a;
      a.status = std::stoi(std::string(held->Text(0, 1)));
      a.content_type = held->Text(0, 2);
      a.location = held->Text(0, 3);
      a.etag = held->Text(0, 4);
      a.body = held->Text(0, 5);
      out.answer = std::move(a);
    }
    return out;
  }
  return core::Fail(core::ErrorKind::kConflict, "idempotency key released and taken again");
}

core::Status IdempotencyService::Complete(const IdempotencyScope& scope, const core::Uuid& claim,
                                          const std::optional<std::string>& fingerprint,
                                          const StoredAnswer& answer) {
  auto done =
      db::Run(*pool_, kCompleteKey, scope.tenant, scope.user, scope.key, claim, answer.status,
              answer.content_type, answer.location, answer.etag, answer.body, fingerprint);
  if (!done) return core::Fail(done.error().Wrap("storing idempotent answer"));
  if (done->Affected() == 0) {
    return core::Fail(core::ErrorKind::kConflict, "storing idempotent answer: claim taken over");
  }
  return {};
}

core::Status IdempotencyService::Release(const IdempotencyScope& scope, const core::Uuid& claim) {
  auto done = db::Run(*pool_, kReleaseKey, scope.tenant, scope.user, scope.key, claim);
  if (!done) return core::Fail(done.error().Wrap("releasing idempotency key"));
  return {};
}

core::Result<std::int64_t> IdempotencyService::RemoveExpired(core::Clock::TimePoint now) {
  std::int64_t removed = 0;
  for (;;) {
    auto batch = db::Run(*pool_, kRemoveExpired, Instant(now), kRemoveBatch);
    if (!batch) return core::Fail(batch.error().Wrap("removing expired idempotency keys"));
    removed += batch->Affected();
    if (batch->Affected() < kRemoveBatch) return removed;
  }
}

}  // namespace services
