#include "handlers/helpers.hpp"

#include <algorithm>
#include <cstdlib>

#include "auth/tenant_resolver.hpp"
#include "core/context.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/record.hpp"

namespace handlers {

void WriteError(http::ResponseWriter& w, int status, std::string_view msg) {
  WriteJSON(w, status, core::json::Object{{"error", msg}});
}

void WriteError(http::ResponseWriter& w, const core::Error& err) {
  const int status = core::StatusFor(err.kind());
  if (!err.text().empty()) return WriteError(w, status, err.text());
  if (status < 500) return WriteError(w, status, err.message());
  core::log::Error("internal error", {{"error", err}});
  WriteError(w, status, "internal error");
}

namespace {

bool OfTheServer(const core::Error& err) { return core::StatusFor(err.kind()) >= 500; }

// A conditional write that met another version: 412 with its own text on every route.
bool IsVersionConflict(const core::Error& err) {
  return err.kind() == core::ErrorKind::kPreconditionFailed;
}

}  // namespace

std::unexpected<core::Error> Failed(const core::Error& err, const Failure& f) {
  if (db::IsMissingReference(err)) return Invalid(err.message());
  if (IsVersionConflict(err)) return core::Fail(err);
  if (!f.not_found.empty() && err.kind() == core::ErrorKind::kNotFound) {
    return NotFound(std::string(f.not_found));
  }
  core::log::Error(f.log.empty() ? f.text : f.log, {{"error", err}});
  // A kind of the request that the route does not expect is the server's fault.
  const auto kind = OfTheServer(err) ? err.kind() : core::ErrorKind::kInternal;
  return core::Fail(core::Error(kind, err.message(), err.sqlstate()).WithText(std::string(f.text)));
}

std::unexpected<core::Error> Refused(const core::Error& err, core::ErrorKind as,
                                     std::string_view text, std::string_view log) {
  if (db::IsMissingReference(err)) return Invalid(err.message());
  if (IsVersionConflict(err)) return core::Fail(err);
  if (OfTheServer(err)) return InternalError(log, err);
  return core::Fail(as, text.empty() ? err.message() : std::string(text));
}

namespace {

// The answer to a malformed id, by the collection the path names before it.
constexpr std::pair<std::string_view, std::string_view> kIdTexts[] = {
    {"appointments", "invalid appointment id"},
    {"assignments", "invalid user ID"},
    {"case-events", "invalid event ID"},
    {"cases", "invalid case ID"},
    {"deadlines", "invalid deadline ID"},
    {"documents", "invalid document ID"},
    {"invoices", "invalid invoice ID"},
    {"members", "invalid member ID"},
    {"notes", "invalid note ID"},
    {"notifications", "invalid notification ID"},
    {"parties", "invalid party ID"},
    {"templates", "invalid template ID"},
    {"tenants", "invalid tenant ID"},
    {"time-entries", "invalid time entry ID"},
};

// Placeholders that hold a code, a name or a date, not an id.
constexpr std::string_view kTextPlaceholders[] = {"type", "code", "name", "date"};

}  // namespace

std::optional<std::vector<std::pair<std::string, std::string>>> PathIdTexts(std::string_view path) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view before;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (segment.size() > 2 && segment.front() == '{' && segment.back() == '}') {
      std::string_view name = segment.substr(1, segment.size() - 2);
      if (std::ranges::find(kTextPlaceholders, name) != std::end(kTextPlaceholders)) continue;
      auto known = std::ranges::find(kIdTexts, before,
                                     &std::pair<std::string_view, std::string_view>::first);
      if (known == std::end(kIdTexts)) return std::nullopt;
      out.emplace_back(std::string(name), std::string(known->second));
    }
    before = segment;
  }
  return out;
}

core::Status RequireCaseEdit(Call& c, Edits what, const std::optional<core::Uuid>& id) {
  if (!c.edit_gate || what == Edits::kNone || !id) return {};
  return (*c.edit_gate)(c, what, *id);
}

http::Handler Serve(bool tenant_route, bool confirms_membership, std::string_view path,
                    Endpoint e) {
  auto ids = PathIdTexts(path);
  if (!ids || ids->size() > 2) {
    // A route table error, found by the first test that builds the table.
    core::log::Error("route names an id without an answer for a malformed one",
                     {{"path", std::string(path)}});
    std::abort();
  }
  // The call the route's scope implies, or the refusal of a request that does not fit it.
  auto open = [tenant_route, confirms_membership, ids = std::move(*ids)](
                  http::Request& r, http::ResponseWriter& w) -> core::Result<Call> {
    Call c{r, w, {}, std::nullopt, {}, {}, {}};
    if (tenant_route) {
      if (auto tenant = core::TenantFromContext(r.ctx)) {
        c.tenant = *tenant;
      } else {
        auto unconfirmed = core::UnconfirmedTenantFromContext(r.ctx);
        auto user = core::UserFromContext(r.ctx);
        if (!confirms_membership || !unconfirmed || !user) return Forbidden("missing tenant");
        c.tenant = *unconfirmed;
        c.pending = core::MembershipToConfirm{*user, *unconfirmed};
      }
    }
    core::Uuid* slots[] = {&c.id, &c.uid};
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto id = ParsePathUUID(r, ids[i].first);
      if (!id) return Invalid(ids[i].second);
      *slots[i] = *id;
    }
    return c;
  };
  return [open = std::move(open), e = std::move(e), confirms_membership](http::Request& r,
                                                                         http::ResponseWriter& w) {
    auto c = open(r, w);
    if (!c) return WriteError(w, c.error());
    auto done = e(*c);
    if (done) return;
    // Such a route's non-member reads exactly as the tenant gate's refusal of one.
    if (confirms_membership && done.error().kind() == core::ErrorKind::kForbidden) {
      return auth::DenyTenant(w);
    }
    WriteError(w, done.error());
  };
}

core::Status ConfirmMembership(Call& c, core::TenantLookup& lookup) {
  if (!c.pending) return {};
  auto found = lookup.GetUserRole(c.r.ctx, c.pending->user, c.tenant);
  if (!found) {
    core::log::Error(
        "tenant access check failed",
        {{"error", found.error()}, {"user_id", c.pending->user}, {"tenant_id", c.tenant}});
    return core::Fail(core::Error(core::ErrorKind::kInternal, found.error().message())
                          .WithText("internal error"));
  }
  if (found->empty()) return Forbidden("no access to tenant");
  c.r.ctx.unconfirmed_tenant_id.reset();
  c.r.ctx = core::ContextWithUserRole(core::ContextWithTenantID(std::move(c.r.ctx), c.tenant),
                                      std::move(*found));
  c.pending.reset();
  return {};
}

bool ConfirmMembershipNow(http::Request& r, http::ResponseWriter& w, core::TenantLookup& lookup) {
  if (core::TenantFromContext(r.ctx)) return true;
  auto tenant = core::UnconfirmedTenantFromContext(r.ctx);
  auto user = core::UserFromContext(r.ctx);
  if (!tenant || !user) {
    WriteError(w, 403, "missing tenant");
    return false;
  }
  Call c{r, w, *tenant, core::MembershipToConfirm{*user, *tenant}, {}, {}, {}};
  auto done = ConfirmMembership(c, lookup);
  if (done) return true;
  if (done.error().kind() == core::ErrorKind::kForbidden) {
    auth::DenyTenant(w);
  } else {
    WriteError(w, done.error());
  }
  return false;
}

std::unexpected<core::Error> RefuseInput(Call& c, core::TenantLookup& lookup, std::string msg) {
  if (auto confirmed = ConfirmMembership(c, lookup); !confirmed) {
    return std::unexpected(confirmed.error());
  }
  return Invalid(std::move(msg));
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

std::string MoneyError(std::string_view member, core::Decimal value, core::Decimal max,
                       bool allow_negative) {
  std::string msg(member);
  if (!allow_negative && value.hundredths < 0) return msg + " must be non-negative";
  const core::Decimal magnitude{value.hundredths < 0 ? -value.hundredths : value.hundredths};
  if (magnitude > max) {
    const std::string bound = core::FormatDecimal(max);
    if (!allow_negative) return msg + " must be at most " + bound;
    return msg + " must be between -" + bound + " and " + bound;
  }
  if (!value.fits) return msg + " must have at most two decimals";
  return {};
}

bool RejectMalformedQuery(const http::Request& r, http::ResponseWriter& w) {
  auto bad = r.MalformedQueryParameter();
  if (!bad) return false;
  WriteError(w, 400, bad->empty() ? "invalid query parameter" : "invalid " + *bad);
  return true;
}

}  // namespace handlers
