#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/date.hpp"
#include "core/decimal.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/tenant_lookup.hpp"
#include "core/uuid.hpp"
#include "http/http.hpp"

// The routines every handler answers through, so that status codes, bodies and the
// encoding rules live in one place.
namespace handlers {

using core::json::FirstRefusal;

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

// {"error": msg} at status.
void WriteError(http::ResponseWriter& w, int status, std::string_view msg);

// An empty list was never filled: 200 with null, else the list.
template <class T>
void WriteListOrNull(http::ResponseWriter& w, const std::vector<T>& list) {
  if (list.empty()) return WriteJSON(w, 200, core::json::Value(nullptr));
  WriteJSON(w, 200, list);
}

// The list as a member that is null when empty.
template <class T>
std::optional<std::vector<T>> OrNull(std::vector<T>&& list) {
  if (list.empty()) return std::nullopt;
  return std::move(list);
}

// How a handler answers a failed call; StatusFor gives the status from the kind.
struct Failure {
  std::string_view text = "internal error";  // the answer's error member
  std::string_view not_found{};              // when set: kNotFound answers 404 with this text
  std::string_view log{};                    // the log line's message; text when empty
  int status = 0;                            // when set: the status of every other kind
};

// Answers err as f says. A row the request referred to that does not exist
// (db::IsMissingReference) answers 400 with its own text ("case not found") on every route.
// Otherwise, without a status of its own, a failure the handler has no text for is the
// server's: 500, or the kind's own 5xx (503 unavailable, 504 timeout). Failures of the
// server's kinds are logged with their cause, which the client never sees.
void WriteFailure(http::ResponseWriter& w, const core::Error& err, const Failure& f = {});

// Logs msg with the cause and answers {"error":"internal error"} at 500 (or the kind's 5xx).
inline void InternalError(http::ResponseWriter& w, std::string_view msg, const core::Error& err) {
  WriteFailure(w, err, {.log = msg});
}

// Answers a failed call of a route whose refusals all answer 400 with their own text: a
// failure of the request ("invoice not found", "can only update draft invoices") is 400 with
// its message; a failure of the server is logged under log and answered as InternalError
// does, so that no database text reaches the client.
void WriteRefusal(http::ResponseWriter& w, const core::Error& err, std::string_view log);

// The tenant of the request; without one, answers {"error":"missing tenant"} at status.
std::optional<core::Uuid> RequireTenant(const http::Request& r, http::ResponseWriter& w,
                                        int status);

// The tenant of a route that confirms the membership itself (RouteInfo's
// confirms_membership), and the membership that its first round trip reads (nullopt when
// tenant resolution confirmed it). Without a tenant, answers 403.
struct TenantToConfirm {
  core::Uuid tenant;
  std::optional<core::MembershipToConfirm> pending;
};
std::optional<TenantToConfirm> RequireTenantToConfirm(const http::Request& r,
                                                      http::ResponseWriter& w);
// On such a route, nothing may answer a non-member before the refusal of a non-member:
// reads a pending membership now and stores the confirmed tenant and role. False when it
// answered instead (403 or 500).
bool ConfirmMembershipNow(http::Request& r, http::ResponseWriter& w, core::TenantLookup& lookup);
// The refusal of the request's input on such a route, after the membership is confirmed.
void RefuseInput(http::Request& r, http::ResponseWriter& w, core::TenantLookup& lookup, int status,
                 std::string_view msg);

// The path segment named key as a UUID; otherwise answers 400 with message.
std::optional<core::Uuid> PathUUID(const http::Request& r, http::ResponseWriter& w,
                                   std::string_view key, std::string_view message);

// The path segment named key, parsed as a UUID.
core::Result<core::Uuid> ParsePathUUID(const http::Request& r, std::string_view key);

// field + " exceeds maximum length" when value has more than max_len code points, else "".
std::string ValidateStringLength(std::string_view field, std::string_view value,
                                 std::size_t max_len);

// The one check of a money member of a body (a rate or an amount), so that every sum over
// stored rows stays in range: "<member> must be non-negative" (when negatives are refused),
// "<member> must be at most <max>" or "<member> must be between -<max> and <max>", then
// "<member> must have at most two decimals"; "" when acceptable.
std::string MoneyError(std::string_view member, core::Decimal value, core::Decimal max,
                       bool allow_negative = false);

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
// not a number or outside Int's range gives 0. Offsets take std::int64_t, the range of
// PostgreSQL's OFFSET; page sizes an int, so that a larger one counts as missing.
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
