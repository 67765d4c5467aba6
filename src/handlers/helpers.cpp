#include "handlers/helpers.hpp"

#include <algorithm>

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

void WriteFailure(http::ResponseWriter& w, const core::Error& err, const Failure& f) {
  if (db::IsMissingReference(err)) return WriteError(w, 400, err.message());
  const int kind_status = core::StatusFor(err.kind());
  if (!f.not_found.empty() && err.kind() == core::ErrorKind::kNotFound) {
    return WriteError(w, 404, f.not_found);
  }
  if (kind_status >= 500) core::log::Error(f.log.empty() ? f.text : f.log, {{"error", err}});
  WriteError(w, f.status != 0 ? f.status : std::max(kind_status, 500), f.text);
}

void WriteRefusal(http::ResponseWriter& w, const core::Error& err, std::string_view log) {
  if (core::StatusFor(err.kind()) >= 500) return InternalError(w, log, err);
  WriteError(w, 400, err.message());
}

std::optional<core::Uuid> RequireTenant(const http::Request& r, http::ResponseWriter& w,
                                        int status) {
  auto tenant = core::TenantFromContext(r.ctx);
  if (!tenant) WriteError(w, status, "missing tenant");
  return tenant;
}

std::optional<TenantToConfirm> RequireTenantToConfirm(const http::Request& r,
                                                      http::ResponseWriter& w) {
  if (auto tenant = core::TenantFromContext(r.ctx)) return TenantToConfirm{*tenant, std::nullopt};
  auto tenant = core::UnconfirmedTenantFromContext(r.ctx);
  auto user = core::UserFromContext(r.ctx);
  if (!tenant || !user) {
    WriteError(w, 403, "missing tenant");
    return std::nullopt;
  }
  return TenantToConfirm{*tenant, core::MembershipToConfirm{*user, *tenant}};
}

bool ConfirmMembershipNow(http::Request& r, http::ResponseWriter& w, core::TenantLookup& lookup) {
  auto target = RequireTenantToConfirm(r, w);
  if (!target) return false;
  if (!target->pending) return true;
  auto role = auth::CheckMembership(lookup, r.ctx, target->pending->user, target->tenant, w);
  if (!role) return false;
  r.ctx.unconfirmed_tenant_id.reset();
  r.ctx = core::ContextWithUserRole(core::ContextWithTenantID(std::move(r.ctx), target->tenant),
                                    std::move(*role));
  return true;
}

void RefuseInput(http::Request& r, http::ResponseWriter& w, core::TenantLookup& lookup, int status,
                 std::string_view msg) {
  if (ConfirmMembershipNow(r, w, lookup)) WriteError(w, status, msg);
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
