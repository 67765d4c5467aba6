#pragma once

#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "db/record.hpp"

// Conditional writes: a client that read a record's version (its updated_at, sent as ETag)
// writes with If-Match, and the write happens only while the record still has that version.
// The condition sits in the WHERE of the UPDATE, so no other write can come between the check
// and the change.
namespace services {

inline constexpr std::string_view kChangedBySomeoneElse = "the record was changed by someone else";

// Appends " AND <column> = ANY($n)" when the request's write is conditional.
void MatchVersion(db::Builder& b, const core::RequestContext& ctx,
                  std::string_view column = "updated_at");
// The versions as one parameter for a fixed statement: NULL when the write is unconditional.
// The statement reads it as "($n::timestamptz[] IS NULL OR updated_at = ANY($n))".
db::Param VersionsParam(const core::RequestContext& ctx);
// Whether a record of version current may be written (always, when unconditional): for the
// paths that change nothing and so run no UPDATE.
bool VersionMatches(const core::RequestContext& ctx, const core::Timestamp& current);
// The failure of a conditional write whose record had another version: nothing was written.
std::unexpected<core::Error> VersionMismatch(std::string_view what);
// Whether the request's write is conditional.
inline bool Conditional(const core::RequestContext& ctx) {
  return core::ExpectedVersions(ctx).has_value();
}

}  // namespace services
