#include "services/audit_service.hpp"

#include <limits>

#include "auth/context.hpp"
#include "core/log.hpp"
#include "db/record.hpp"

namespace services {
namespace {

constexpr std::string_view kInsertAudit =
    "INSERT INTO audit_log (tenant_id, user_id, action, entity_type, entity_id, old_values, "
    "new_values, ip_address, user_agent) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)";

constexpr std::string_view kAuditColumns =
    "id, tenant_id, user_id, action, entity_type, entity_id, old_values, new_values, ip_address, "
    "user_agent, created_at";

}  // namespace

void AuditService::Log(const core::RequestContext& ctx, std::string_view action,
                       std::string_view entity_type, const std::optional<core::Uuid>& entity_id,
                       const std::optional<std::string>& old_values,
                       const std::optional<std::string>& new_values) {
  auto tenant = auth::TenantFromContext(ctx);
  if (!tenant) {
    core::log::Warn("audit: missing tenant_id in context",
                    {{"action", action}, {"entity_type", entity_type}});
    return;
  }
  auto inserted = pool_->Query(kInsertAudit, *tenant, auth::UserFromContext(ctx), action,
                               entity_type, entity_id, old_values, new_values,
                               auth::IPFromContext(ctx), auth::UserAgentFromContext(ctx));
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
  Log(auth::ContextWithTenantID(ctx, tenant), action, entity_type, entity_id, old_values,
      new_values);
}

core::Result<AuditService::Page> AuditService::List(const core::RequestContext&,
                                                    const core::Uuid& tenant_id,
                                                    AuditFilter filter) {
  if (filter.limit <= 0) filter.limit = 50;
  if (filter.limit > 200) filter.limit = 200;
  if (filter.page <= 0) filter.page = 1;
  // A page beyond what OFFSET can reach is past the end: the largest offset gives no rows.
  std::int64_t offset = filter.page - 1 > std::numeric_limits<std::int64_t>::max() / filter.limit
                            ? std::numeric_limits<std::int64_t>::max()
                            : (filter.page - 1) * filter.limit;

  std::string where = "WHERE tenant_id = $1";
  db::Params params = db::MakeParams(tenant_id);
  auto add = [&](std::string_view fragment, db::Param value) {
    params.push_back(std::move(value));
    where += fragment;
    where += std::to_string(params.size());
  };
  if (!filter.entity_type.empty()) add(" AND entity_type = $", filter.entity_type);
  if (filter.entity_id) add(" AND entity_id = $", db::ToParam(*filter.entity_id));
  if (filter.user_id) add(" AND user_id = $", db::ToParam(*filter.user_id));
  if (!filter.from.empty()) add(" AND created_at >= $", filter.from);
  if (!filter.to.empty()) add(" AND created_at <= $", filter.to);

  Page page;
  auto count = pool_->Exec("SELECT COUNT(*) FROM audit_log " + where, params);
  if (!count) return core::Fail(count.error().Wrap("counting audit entries"));
  auto total = db::ReadCount(*count);
  if (!total) return core::Fail(total.error().Wrap("counting audit entries"));
  page.total = *total;

  std::string list = std::string("SELECT ") + std::string(kAuditColumns) + " FROM audit_log " +
                     where + " ORDER BY created_at DESC LIMIT $" +
                     std::to_string(params.size() + 1) + " OFFSET $" +
                     std::to_string(params.size() + 2);
  params.push_back(db::ToParam(filter.limit));
  params.push_back(db::ToParam(offset));
  auto rows = pool_->Exec(list, params);
  if (!rows) return core::Fail(rows.error().Wrap("listing audit entries"));
  auto entries = db::ReadAll<models::AuditLog>(*rows);
  if (!entries) return core::Fail(entries.error().Wrap("listing audit entries"));
  page.entries = std::move(*entries);
  return page;
}

}  // namespace services
