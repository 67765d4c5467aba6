#include "services/token_bucket_service.hpp"

#include <algorithm>
#include <charconv>

#include "core/time.hpp"
#include "db/record.hpp"

namespace services {
namespace {

// $1 keys, $2 now, $3 tokens per second, $4 burst. The existing rows are locked in key order
// and refilled to now; a key without a row counts as a full bucket. If every bucket holds a
// token, one is taken from each, else none; either way every row is stored refilled. A row
// another call created after this statement's snapshot is refilled and taken from as it
// stands (it may fall below zero, a debt that its refill repays). A row per key answers
// whether the tokens were taken and what its bucket holds now.
const db::Query kTakeTokens{
    "take_rate_limit_tokens",
    "WITH wanted AS (SELECT DISTINCT k AS key FROM unnest($1::text[]) AS k), "
    "held AS (SELECT b.key, b.tokens, b.refilled_at FROM rate_limit_buckets b "
    "WHERE b.key IN (SELECT key FROM wanted) ORDER BY b.key FOR UPDATE), "
    "refilled AS (SELECT w.key, COALESCE(LEAST($4::float8, h.tokens + GREATEST(0, "
    "extract(epoch FROM $2::timestamptz - h.refilled_at)) * $3::float8), $4::float8) AS tokens "
    "FROM wanted w LEFT JOIN held h USING (key)), "
    "decision AS (SELECT CASE WHEN bool_and(tokens >= 1) THEN 1 ELSE 0 END AS take "
    "FROM refilled) "
    "INSERT INTO rate_limit_buckets AS t (key, tokens, refilled_at) "
    "SELECT r.key, r.tokens - d.take, $2::timestamptz FROM refilled r, decision d ORDER BY r.key "
    "ON CONFLICT (key) DO UPDATE SET "
    "tokens = LEAST($4::float8, t.tokens + GREATEST(0, "
    "extract(epoch FROM $2::timestamptz - t.refilled_at)) * $3::float8) "
    "- (SELECT take FROM decision), "
    "refilled_at = GREATEST(t.refilled_at, $2::timestamptz) "
    "RETURNING (SELECT take FROM decision) = 1, t.tokens"};

const db::Query kRemoveIdle{"remove_idle_rate_limit_buckets",
                            "DELETE FROM rate_limit_buckets WHERE refilled_at < $1::timestamptz"};

// Two calls that meet a row the other has just created lock in opposite orders; the server
// ends one of them, which is run again.
constexpr std::string_view kDeadlock = "40P01";

std::string Instant(core::Clock::TimePoint t) {
  return core::FormatRFC3339UTC(std::chrono::floor<std::chrono::microseconds>(t));
}

}  // namespace

core::Result<core::TakeResult> TokenBucketService::TakeAll(std::span<const std::string> keys,
                                                           double rate, int burst,
                                                           core::Clock::TimePoint now) {
  if (keys.empty()) return core::TakeResult{true, static_cast<double>(burst)};
  const db::Params params = {db::TextArray(keys), Instant(now), db::ToParam(rate),
                             db::ToParam(burst)};
  auto rows = db::Run(*pool_, kTakeTokens, params);
  if (!rows && rows.error().sqlstate() == kDeadlock) rows = db::Run(*pool_, kTakeTokens, params);
  if (!rows) return core::Fail(rows.error().Wrap("taking rate limit tokens"));
  if (rows->size() == 0) {
    return core::Fail(core::ErrorKind::kDatabase, "taking rate limit tokens: no row returned");
  }
  core::TakeResult out{rows->Text(0, 0) == "t", static_cast<double>(burst)};
  for (int i = 0; i < rows->size(); ++i) {
    std::string_view text = rows->Text(i, 1);
    double tokens = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), tokens);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return core::Fail(core::ErrorKind::kDatabase, "taking rate limit tokens: tokens unreadable");
    }
    out.left = std::min(out.left, tokens);
  }
  return out;
}

core::Status TokenBucketService::RemoveIdle(core::Clock::TimePoint cutoff) {
  auto removed = db::Run(*pool_, kRemoveIdle, Instant(cutoff));
  if (!removed) return core::Fail(removed.error().Wrap("removing idle rate limit buckets"));
  return {};
}

}  // namespace services
