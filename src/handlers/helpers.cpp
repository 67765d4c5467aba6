#include "handlers/helpers.hpp"

#include <algorithm>
#include <charconv>

#include "auth/context.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "db/record.hpp"

namespace handlers {

void WriteError(http::ResponseWriter& w, int status, std::string_view msg) {
  WriteJSON(w, status, core::json::Object{{"error", msg}});
}

void WriteFailure(http::ResponseWriter& w, const core::Error& err, const Failure& f) {
  if (db::IsMissingReference(err)) return WriteError(w, 400, err.message());
  const int kind_status = core::StatusFor(err.kind());
  if (!f.not_found.empty() && err.kind() == core::ErrorKind::kNotFound) {
    return WriteError(w, 404, f.not_found);
  }
  if (kind_status >= 500) core::log::Error(f.log.empty() ? f.text : f.log, {{"error", err}});
  WriteError(w, f.status != 0 ? f.status : std::max(kind_status, 500), f.text);
}

std::optional<core::Uuid> RequireTenant(const http::Request& r, http::ResponseWriter& w,
                                        int status) {
  auto tenant = auth::TenantFromContext(r.ctx);
  if (!tenant) WriteError(w, status, "missing tenant");
  return tenant;
}

std::optional<core::Uuid> PathUUID(const http::Request& r, http::ResponseWriter& w,
                                   std::string_view key, std::string_view message) {
  auto id = ParsePathUUID(r, key);
  if (!id) {
    WriteError(w, 400, message);
    return std::nullopt;
  }
  return *id;
}

core::Result<core::Uuid> ParsePathUUID(const http::Request& r, std::string_view key) {
  return core::ParseUUID(r.PathValue(key));
}

std::string ValidateStringLength(std::string_view field, std::string_view value,
                                 std::size_t max_len) {
  // Most values are short: only count code points when the bytes could exceed the bound.
  if (value.size() <= max_len || core::Utf8RuneCount(value) <= max_len) return {};
  std::string msg(field);
  msg += " exceeds maximum length";
  return msg;
}

std::pair<int, int> ClampPagination(int limit, int offset) {
  if (limit <= 0) limit = 20;
  if (limit > 100) limit = 100;
  if (offset < 0) offset = 0;
  return {limit, offset};
}

int QueryInt(const http::Request& r, std::string_view name) {
  std::string text = r.Query(name);
  std::string_view s = text;
  if (s.starts_with('+') && !s.starts_with("+-")) s.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return v;
}

}  // namespace handlers
