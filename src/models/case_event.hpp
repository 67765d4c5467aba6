#pragma once

#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace models {

// An entry of a case's history; written as a side effect of other operations.
struct CaseEvent {
  core::Uuid id;
  core::Uuid tenant_id;
  core::Uuid case_id;
  std::optional<std::string> event_type;
  std::string title;
  std::optional<std::string> description;
  std::optional<core::Timestamp> event_date;
  std::optional<core::Uuid> created_by;
  core::json::Raw metadata;
  core::Timestamp created_at;
  core::Timestamp updated_at;

  static constexpr auto Fields() {
    using core::json::kOmitEmpty;
    using T = CaseEvent;
    return std::tuple{TARVO_FIELD(id),
                      TARVO_FIELD(tenant_id),
                      TARVO_FIELD(case_id),
                      TARVO_FIELD(event_type, kOmitEmpty),
                      TARVO_FIELD(title),
                      TARVO_FIELD(description, kOmitEmpty),
                      TARVO_FIELD(event_date, kOmitEmpty),
                      TARVO_FIELD(created_by, kOmitEmpty),
                      TARVO_FIELD(metadata),
                      TARVO_FIELD(created_at),
                      TARVO_FIELD(updated_at)};
  }
};

}  // namespace models
