#include "services/audit_service.hpp"

#include <array>
#include <limits>

#include "core/context.hpp"
#include "core/log.hpp"
#include "db/record.hpp"

namespace services {
namespace {

constexpr std::string_view kInsertAudit =
    "INSERT INTO audit_log (tenant_id, user_id, action, entity_type, entity_id, old_values, "
    "new_values, ip_address, user_agent) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)";

}  // namespace

void AuditService::Log(const core::RequestContext& ctx, std::string_view action,
                       std::string_view entity_type, const std::optional<core::Uuid>& entity_id,
                       const std::optional<std::string>& old_values,
                       const std::optional<std::string>& new_values) {
  auto tenant = core::TenantFromContext(ctx);
  if (!tenant) {
    core::log::Warn("audit: missing tenant_id in context",
                    {{"action", action}, {"entity_type", entity_type}});
    return;
  }
  auto inserted = pool_->Query(kInsertAudit, *tenant, core::UserFromContext(ctx), action,
                               entity_type, entity_id, old_values, new_values,
                               core::IPFromContext(ctx), core::UserAgentFromContext(ctx));
  if (!inserted) {
    core::log::Error("audit: failed to write log entry", {{"error", inserted.error()},
                                                          {"action", action},
                                                          {"entity_type", entity_type},
                                                          {"entity_id", entity_id}});
  }
}

void AuditService::LogFor(const core::Uuid& tenant, const core::RequestContext& ctx,
                          std::string_view action, std::string_view entity_type,
                          const std::optional<core::Uuid>& entity_id,
                          const std::optional<std::string>& old_values,
                          const std::optional<std::string>& new_values) {
  Log(core::ContextWithTenantID(ctx, tenant), action, entity_type, entity_id, old_values,
      new_values);
}

namespace {

// The case an entry is about, through the row it names, for the wall: entries of a walled
// case's things read as absent like the things themselves.
const std::string kEntryCase =
    "CASE audit_log.entity_type WHEN 'case' THEN audit_log.entity_id"
    " WHEN 'party' THEN (SELECT x.case_id FROM parties x WHERE x.id = audit_log.entity_id)"
    " WHEN 'deadline' THEN (SELECT x.case_id FROM deadlines x WHERE x.id = audit_log.entity_id)"
    " WHEN 'appointment' THEN (SELECT x.case_id FROM appointments x WHERE x.id = "
    "audit_log.entity_id)"
    " WHEN 'note' THEN (SELECT COALESCE(x.case_id, (SELECT y.case_id FROM deadlines y WHERE y.id "
    "= x.deadline_id), (SELECT y.case_id FROM appointments y WHERE y.id = x.appointment_id), "
    "(SELECT y.case_id FROM case_events y WHERE y.id = x.case_event_id)) FROM notes x WHERE x.id "
    "= audit_log.entity_id)"
    " WHEN 'document' THEN (SELECT x.case_id FROM documents x WHERE x.id = audit_log.entity_id)"
    " WHEN 'time_entry' THEN (SELECT x.case_id FROM time_entries x WHERE x.id = "
    "audit_log.entity_id)"
    " WHEN 'invoice' THEN (SELECT x.case_id FROM invoices x WHERE x.id = audit_log.entity_id)"
    " END";

}  // namespace

core::Result<AuditService::Page> AuditService::List(const core::RequestContext& ctx,
                                                    const core::Uuid& tenant_id,
                                                    AuditFilter filter) {
  if (filter.limit <= 0) filter.limit = 50;
  if (filter.limit > 200) filter.limit = 200;
  if (filter.page <= 0) filter.page = 1;
  // A page beyond what OFFSET can reach is past the end: the largest offset gives no rows.
  std::int64_t offset = filter.page - 1 > std::numeric_limits<std::int64_t>::max() / filter.limit
                            ? std::numeric_limits<std::int64_t>::max()
                            : (filter.page - 1) * filter.limit;

  // The filter is written once and serves both the count and the page.
  db::Builder where("audit_filter", " FROM audit_log");
  where.Bind(" WHERE tenant_id = ", db::ToParam(tenant_id));
  if (!filter.entity_type.empty()) where.Bind(" AND entity_type = ", filter.entity_type);
  if (filter.entity_id) where.Bind(" AND entity_id = ", db::ToParam(*filter.entity_id));
  if (filter.user_id) where.Bind(" AND user_id = ", db::ToParam(*filter.user_id));
  if (!filter.from.empty()) where.Bind(" AND created_at >= ", filter.from);
  if (!filter.to.empty()) where.Bind(" AND created_at <= ", filter.to);
  // Finding an entry's case costs a lookup per entry: only done in a firm that has walls.
  where
      .Bind(" AND (NOT EXISTS (SELECT 1 FROM cases r WHERE r.restricted AND r.tenant_id = ",
            db::ToParam(tenant_id))
      .Add(") OR (true")
      .Wall(kEntryCase, db::Viewer(ctx))
      .Add("))");
  db::Builder list = where;
  list.Add(" ORDER BY created_at DESC")
      .Bind(" LIMIT ", db::ToParam(filter.limit))
      .Bind(" OFFSET ", db::ToParam(offset));
  const db::Query count_query = where.With("count_audit", "SELECT COUNT(*)");
  const db::Query list_query = list.With("list_audit", "SELECT " + db::Columns<models::AuditLog>());
  const std::array<db::Statement, 2> statements{{
      db::Piped(count_query, where.params()),
      db::Piped(list_query, list.params()),
  }};
  auto results = pool_->Pipeline(statements);

  Page page;
  auto total = db::ReadCount(count_query, results[0]);
  if (!total) return core::Fail(total.error().Wrap("counting audit entries"));
  page.total = *total;
  auto entries = db::ReadAll<models::AuditLog>(list_query, results[1]);
  if (!entries) return core::Fail(entries.error().Wrap("listing audit entries"));
  page.entries = std::move(*entries);
  return page;
}

}  // namespace services
