#include "services/tenant_lock.hpp"

#include "db/record.hpp"

namespace services {
namespace {

const db::Query kLockTenant{"lock_tenant_writes",
                            "SELECT pg_advisory_xact_lock(hashtextextended($1, 0))"};

}  // namespace

std::string TenantLockKey(std::string_view kind, const core::Uuid& tenant) {
  std::string key(kind);
  key += ':';
  key += tenant.ToString();
  return key;
}

core::Status LockTenant(db::Tx& tx, std::string_view kind, const core::Uuid& tenant) {
  auto rows = db::Run(tx, kLockTenant, TenantLockKey(kind, tenant));
  if (!rows) return core::Fail(rows.error());
  return {};
}

}  // namespace services
