#include "handlers/audit_log_handler.hpp"

#include "core/time.hpp"
#include "handlers/helpers.hpp"
#include "handlers/module.hpp"

namespace handlers {
namespace {

struct AuditListAnswer {
  std::vector<models::AuditLog> entries;
  std::int64_t limit = 0;
  std::int64_t page = 0;
  std::int64_t total = 0;
  static constexpr auto Fields() {
    using T = AuditListAnswer;
    return std::tuple{TARVO_FIELD(entries), TARVO_FIELD(limit), TARVO_FIELD(page),
                      TARVO_FIELD(total)};
  }
};

std::optional<core::Uuid> OptionalUUID(const http::Request& r, std::string_view name) {
  std::string text = r.Query(name);
  if (text.empty()) return std::nullopt;
  auto id = core::ParseUUID(text);
  return id ? std::optional<core::Uuid>(*id) : std::nullopt;  // malformed: no filter
}

// A time bound is a calendar day (its midnight, as the database reads it) or an RFC 3339
// instant; anything else is refused before it reaches the statement.
bool ValidBound(std::string_view value) {
  return value.empty() || core::ParseCalendarDate(value) || core::ParseInstant(value);
}

}  // namespace

core::Status AuditLogHandler::List(Call& c) {
  services::AuditFilter filter;
  filter.entity_type = c.r.Query("entity_type");
  filter.entity_id = OptionalUUID(c.r, "entity_id");
  filter.user_id = OptionalUUID(c.r, "user_id");
  filter.from = c.r.Query("from");
  filter.to = c.r.Query("to");
  for (auto [name, value] : {std::pair{"from", &filter.from}, std::pair{"to", &filter.to}}) {
    if (!ValidBound(*value)) {
      return Invalid("invalid " + std::string(name) + " (use YYYY-MM-DD or RFC 3339)");
    }
  }
  filter.page = QueryInt<std::int64_t>(c.r, "page");
  filter.limit = QueryInt<std::int64_t>(c.r, "limit");
  auto page = svc_->List(c.r.ctx, c.tenant, filter);
  if (!page) return Failed(page.error(), {.text = "failed to fetch audit log"});
  WriteJSON(c.w, 200,
            AuditListAnswer{std::move(page->entries), filter.limit, filter.page, page->total});
  return {};
}

void AuditLogHandler::Provide(ServiceRegistry& s) { s.Provide<services::AuditService, db::Pool>(); }

void AuditLogHandler::Register(Routes& routes, const ServiceRegistry& s) {
  routes.Tag("audit-log", "Who changed what, and when");
  using auth::Permission;
  auto h = std::make_shared<AuditLogHandler>(s.Get<services::AuditService>());
  routes
      .Add({"GET", "/api/audit-log", Scope::kTenant, Permission::kViewAuditLog}, h,
           &AuditLogHandler::List)
      .Id("listAuditLog")
      .Description(
          "Who changed what in the tenant and when, with the values before and after, filtered by "
          "entity, user or time.")
      .Summary("The tenant's audit trail, newest first")
      .Query("entity_type", "string", "only entries about this kind of row")
      .Query("entity_id", "string", "only entries about this row", "uuid")
      .Query("user_id", "string", "only entries by this user", "uuid")
      .Query("from", "string", "only entries at or after this time (YYYY-MM-DD or RFC 3339)")
      .Query("to", "string", "only entries at or before this time (YYYY-MM-DD or RFC 3339)")
      .Query("page", "integer", "page number from 1")
      .Query("limit", "integer", "page size: 1 to 200, default 50")
      .Answer<AuditListAnswer>(200, "one page of entries and the total");
}

}  // namespace handlers
