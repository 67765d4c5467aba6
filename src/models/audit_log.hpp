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
    using core::json::kOmitEmpty;
    using T = AuditLog;
    return std::tuple{TARVO_FIELD(id),
                      TARVO_FIELD(tenant_id),
                      TARVO_FIELD(user_id, kOmitEmpty),
                      TARVO_FIELD(action),
                      TARVO_FIELD(entity_type),
                      TARVO_FIELD(entity_id, kOmitEmpty),
                      TARVO_FIELD(old_values, kOmitEmpty),
                      TARVO_FIELD(new_values, kOmitEmpty),
                      TARVO_FIELD(ip_address, kOmitEmpty),
                      TARVO_FIELD(user_agent, kOmitEmpty),
                      TARVO_FIELD(created_at)};
  }
};

}  // namespace models
