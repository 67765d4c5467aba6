#pragma once

#include <charconv>
#include <functional>
#include <memory>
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

// The one answer of a failed request: StatusFor(kind) and {"error": text}. The text is the
// error's text() when set, else its message for the request's kinds (below 500); a failure
// of the server's kinds that nobody answered for is logged with its cause and answered
// "internal error", so no cause ever reaches the client.
void WriteError(http::ResponseWriter& w, const core::Error& err);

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

// Refusals of the request, by what is wrong with it; the text is the answer's.
inline std::unexpected<core::Error> Invalid(std::string_view text) {
  return core::Fail(core::ErrorKind::kInvalid, std::string(text));
}
inline std::unexpected<core::Error> NotFound(std::string_view text) {
  return core::Fail(core::ErrorKind::kNotFound, std::string(text));
}
inline std::unexpected<core::Error> Forbidden(std::string_view text) {
  return core::Fail(core::ErrorKind::kForbidden, std::string(text));
}
inline std::unexpected<core::Error> Unauthorized(std::string_view text) {
  return core::Fail(core::ErrorKind::kUnauthorized, std::string(text));
}
inline std::unexpected<core::Error> TooMany(std::string_view text) {
  return core::Fail(core::ErrorKind::kTooMany, std::string(text));
}

// How a route reads a failed call it has no refusal of its own for.
struct Failure {
  std::string_view text = "internal error";  // the answer's text for a failure of the server
  std::string_view not_found{};              // when set: kNotFound is 404 with this text
  std::string_view log{};                    // the log line's message; text when empty
};

// The answer to err as f says. A row the request referred to that does not exist
// (db::IsMissingReference) is the request's fault, 400 with its own text ("case not found")
// on every route. Every other failure is the server's: the kind's own 5xx (503 unavailable,
// 504 time-out), 500 for any other kind, logged here with its cause, answered with f.text.
// A conditional write that met another version (kPreconditionFailed) is answered 412 with
// its own text on every route, as the request's.
std::unexpected<core::Error> Failed(const core::Error& err, const Failure& f = {});

// Failed under the log message msg, answered "internal error".
inline std::unexpected<core::Error> InternalError(std::string_view msg, const core::Error& err) {
  return Failed(err, {.log = msg});
}

// The answer to a failed call whose failures of the request (kinds below 500) the route
// answers as one refusal: kind as, with text (the call's own message when empty). A failure
// of the server stays the server's (Failed, logged under log), never a 4xx.
std::unexpected<core::Error> Refused(const core::Error& err, core::ErrorKind as,
                                     std::string_view text, std::string_view log);

// Refused for a route whose refusals all answer 400 with their own text ("invoice not found",
// "can only update draft invoices").
inline std::unexpected<core::Error> Refusal(const core::Error& err, std::string_view log) {
  return Refused(err, core::ErrorKind::kInvalid, {}, log);
}

// What the route's scope gives its handler, checked and parsed before it runs by Serve.
// What a write names of a case, when it is a write to a case or to a thing of it: the route's
// path id ({id}), or an id the handler passes to RequireCaseEdit.
enum class Edits {
  kNone,
  kCase,
  kParty,
  kDeadline,
  kAppointment,
  kNote,
  kDocument,
  kTimeEntry,
  kEvent
};

struct Call;
// The check of assignment-enforced editing for a thing of a case (Edits) with that id.
using EditGate = std::function<core::Status(Call&, Edits, const core::Uuid&)>;

struct Call {
  http::Request& r;
  http::ResponseWriter& w;
  core::Uuid tenant;  // a tenant route's tenant
  // On a route that confirms the membership itself (RouteInfo's confirms_membership): the
  // membership its first round trip reads; nullopt when tenant resolution confirmed it.
  std::optional<core::MembershipToConfirm> pending;
  core::Uuid id;   // the path's first id ({id}, {caseID}, {docId}, ...)
  core::Uuid uid;  // the path's second id ({uid}), nil when it has none
  // The route table's check of assignment-enforced editing; null without services.
  std::shared_ptr<const EditGate> edit_gate;
};

// Refuses (403 "not assigned to this case") a write to the case of the thing id when the
// tenant enforces assignments and the caller may not change that case; for ids a route reads
// from its body (the path id is checked by the route's RouteInfo::edits).
core::Status RequireCaseEdit(Call& c, Edits what, const std::optional<core::Uuid>& id);

// A handler: answers success itself and returns every failure for WriteError to answer.
using Endpoint = std::function<core::Status(Call&)>;

// The handler of a route: on a tenant route refuses a request without tenant (403 "missing
// tenant"), parses the path's ids (400 "invalid case ID" and the like, by the collection the
// id names), calls e and answers its failure with WriteError. On a route that confirms the
// membership itself, a kForbidden is the tenant gate's own refusal (auth::DenyTenant).
http::Handler Serve(bool tenant_route, bool confirms_membership, std::string_view path, Endpoint e);

// The texts for a malformed id in a path, one per {placeholder} that holds an id, in order;
// nullopt when the path names an id the table does not know.
std::optional<std::vector<std::pair<std::string, std::string>>> PathIdTexts(std::string_view path);

// On a route that confirms the membership itself, nothing may answer a non-member before the
// refusal of a non-member: reads a pending membership now and stores the confirmed tenant
// and role (a non-member is kForbidden "no access to tenant").
core::Status ConfirmMembership(Call& c, core::TenantLookup& lookup);
// The same for the router's check ahead of the handler; false when it answered instead.
bool ConfirmMembershipNow(http::Request& r, http::ResponseWriter& w, core::TenantLookup& lookup);
// The refusal of the request's input on such a route, after the membership is confirmed.
std::unexpected<core::Error> RefuseInput(Call& c, core::TenantLookup& lookup, std::string msg);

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
