#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "http/http.hpp"

// The routines every handler answers through, so that status codes, bodies and the
// encoding rules live in one place.
namespace handlers {

// Writes v as JSON with a final line feed. When v cannot be encoded the status still
// goes out, with an empty body.
template <class T>
void WriteJSON(http::ResponseWriter& w, int status, const T& v) {
  w.Header().Set("Content-Type", "application/json");
  auto body = core::json::Encode(v);
  w.WriteHeader(status);
  if (body) {
    body->push_back('\n');
    w.Write(*body);
  }
}

// {"error": msg}
void WriteError(http::ResponseWriter& w, int status, std::string_view msg);

template <class T>
void JSONResponse(http::ResponseWriter& w, const T& data, int status) {
  WriteJSON(w, status, data);
}
inline void JSONError(http::ResponseWriter& w, std::string_view msg, int status) {
  WriteError(w, status, msg);
}

// Logs msg with the cause and answers 500 {"error":"internal error"}; the client never
// sees the cause.
void InternalError(http::ResponseWriter& w, std::string_view msg, const core::Error& err);

// The path segment named key, parsed as a UUID.
core::Result<core::Uuid> ParsePathUUID(const http::Request& r, std::string_view key);

// field + " exceeds maximum length" when value has more than max_len code points, else "".
std::string ValidateStringLength(std::string_view field, std::string_view value,
                                 std::size_t max_len);

// The one check of a date member of a body: "invalid <member> (use YYYY-MM-DD)" when value
// is not a calendar date (core::ParseCalendarDate), else "". An absent or null member passes.
std::string DateError(std::string_view member, std::optional<std::string_view> value);

// limit <= 0 -> 20, limit > 100 -> 100, offset < 0 -> 0.
template <class Int>
std::pair<Int, Int> ClampPagination(Int limit, Int offset) {
  if (limit <= 0) limit = 20;
  if (limit > 100) limit = 100;
  if (offset < 0) offset = 0;
  return {limit, offset};
}

// s as a decimal integer of type Int with an optional "+" or "-"; nullopt when malformed or
// outside Int's range.
template <class Int>
std::optional<Int> ParseDecimal(std::string_view s) {
  if (s.starts_with('+') && !s.starts_with("+-")) s.remove_prefix(1);
  Int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The query parameter as a decimal integer of type Int (an optional "+" sign allowed); absent,
// not a number or outside Int's range gives 0. Paging takes std::int64_t, the range of
// PostgreSQL's LIMIT and OFFSET.
template <class Int = int>
Int QueryInt(const http::Request& r, std::string_view name) {
  auto v = ParseDecimal<Int>(r.Query(name));
  return v ? *v : 0;
}

// Refuses a request whose query holds U+0000 or invalid UTF-8 in a name or value, which no
// filter can compare and PostgreSQL cannot store: answers 400 "invalid <name>" ("invalid
// query parameter" when the name is malformed) and returns true. Every route runs it before
// its handler, so that no parameter is cut short or sent to the database.
bool RejectMalformedQuery(const http::Request& r, http::ResponseWriter& w);

// Reads the body (bounded by the request's limit) and decodes its first JSON value into
// out. False for an empty, oversized, malformed or mistyped body.
template <class T>
bool DecodeBody(http::Request& r, T& out) {
  auto body = r.ReadBody();
  if (!body) return false;
  return core::json::Decode(*body, out).has_value();
}

}  // namespace handlers
