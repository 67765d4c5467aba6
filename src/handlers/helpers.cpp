#include "handlers/helpers.hpp"

#include "core/log.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"

namespace handlers {

void WriteError(http::ResponseWriter& w, int status, std::string_view msg) {
  WriteJSON(w, status, core::json::Object{{"error", msg}});
}

void InternalError(http::ResponseWriter& w, std::string_view msg, const core::Error& err) {
  core::log::Error(msg, {{"error", err}});
  WriteError(w, 500, "internal error");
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

std::string DateError(std::string_view member, std::optional<std::string_view> value) {
  if (!value || core::ParseCalendarDate(*value)) return {};
  std::string msg = "invalid ";
  msg += member;
  msg += " (use YYYY-MM-DD)";
  return msg;
}

bool RejectMalformedQuery(const http::Request& r, http::ResponseWriter& w) {
  auto bad = r.MalformedQueryParameter();
  if (!bad) return false;
  WriteError(w, 400, bad->empty() ? "invalid query parameter" : "invalid " + *bad);
  return true;
}

}  // namespace handlers
