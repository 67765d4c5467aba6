#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace models {

struct AuditLog {
  std::int64_t id = 0;
  core::Uuid tenant_id;
  std::optional<core::Uuid> user_id;
  std::string action;
  std::string entity_type;
  std::optional<core::Uuid> entity_id;
  core::json::Raw old_values;
  core::json::Raw new_values;
  std::optional<std::string> ip_address;
  std::optional<std::string> user_agent;
  core::Timestamp created_at;

  static constexpr auto Fields() {
    using core::json::F;
    using core::json::kOmitEmpty;
    return std::tuple{F("id", &AuditLog::id),
                      F("tenant_id", &AuditLog::tenant_id),
                      F("user_id", &AuditLog::user_id, kOmitEmpty),
                      F("action", &AuditLog::action),
                      F("entity_type", &AuditLog::entity_type),
                      F("entity_id", &AuditLog::entity_id, kOmitEmpty),
                      F("old_values", &AuditLog::old_values, kOmitEmpty),
                      F("new_values", &AuditLog::new_values, kOmitEmpty),
                      F("ip_address", &AuditLog::ip_address, kOmitEmpty),
                      F("user_agent", &AuditLog::user_agent, kOmitEmpty),
                      F("created_at", &AuditLog::created_at)};
  }
};

}  // namespace models
