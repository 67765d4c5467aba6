#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "db/db.hpp"
#include "models/audit_log.hpp"

namespace services {

struct AuditFilter {
  std::string entity_type;
  std::optional<core::Uuid> entity_id;
  std::optional<core::Uuid> user_id;
  std::string from;
  std::string to;
  std::int64_t page = 0;
  std::int64_t limit = 0;
};

// An audit value: the JSON of v, or none when it cannot be encoded.
template <class T>
std::optional<std::string> AuditValue(const T& v) {
  return core::json::Encode(v);
}

// Records every change of a tenant's data; a failed entry never fails the change.
class AuditService {
 public:
  explicit AuditService(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

  // Tenant, user, address and user agent come from ctx.
  void Log(const core::RequestContext& ctx, std::string_view action, std::string_view entity_type,
           const std::optional<core::Uuid>& entity_id, const std::optional<std::string>& old_values,
           const std::optional<std::string>& new_values);

  // The same, filed under tenant (for operations that run without a resolved tenant, or
  // whose rows belong to a tenant the caller names).
  void LogFor(const core::Uuid& tenant, const core::RequestContext& ctx, std::string_view action,
              std::string_view entity_type, const std::optional<core::Uuid>& entity_id,
              const std::optional<std::string>& old_values,
              const std::optional<std::string>& new_values);

  struct Page {
    std::vector<models::AuditLog> entries;
    std::int64_t total = 0;
  };
  core::Result<Page> List(const core::RequestContext& ctx, const core::Uuid& tenant_id,
                          AuditFilter filter);

 private:
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace services
