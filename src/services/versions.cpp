#include "services/versions.hpp"

#include <algorithm>

namespace services {

void MatchVersion(db::Builder& b, const core::RequestContext& ctx, std::string_view column) {
  if (!Conditional(ctx)) return;
  std::string text = " AND ";
  text.append(column).append(" = ANY(");
  b.Bind(text, VersionsParam(ctx)).Add("::timestamptz[])");
}

db::Param VersionsParam(const core::RequestContext& ctx) {
  const auto& versions = core::ExpectedVersions(ctx);
  if (!versions) return std::nullopt;
  return db::TextArray(*versions);
}

bool VersionMatches(const core::RequestContext& ctx, const core::Timestamp& current) {
  const auto& versions = core::ExpectedVersions(ctx);
  if (!versions) return true;
  const auto now = core::ParseRFC3339(current.text);
  return now && std::ranges::any_of(
                    *versions, [&](const std::string& v) { return core::ParseRFC3339(v) == now; });
}

std::unexpected<core::Error> VersionMismatch(std::string_view what) {
  return std::unexpected(
      core::Error(core::ErrorKind::kPreconditionFailed, std::string(what) + ": version mismatch")
          .WithText(std::string(kChangedBySomeoneElse)));
}

}  // namespace services
