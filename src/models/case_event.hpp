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
    using core::json::F;
    using core::json::kOmitEmpty;
    return std::tuple{F("id", &CaseEvent::id),
                      F("tenant_id", &CaseEvent::tenant_id),
                      F("case_id", &CaseEvent::case_id),
                      F("event_type", &CaseEvent::event_type, kOmitEmpty),
                      F("title", &CaseEvent::title),
                      F("description", &CaseEvent::description, kOmitEmpty),
                      F("event_date", &CaseEvent::event_date, kOmitEmpty),
                      F("created_by", &CaseEvent::created_by, kOmitEmpty),
                      F("metadata", &CaseEvent::metadata),
                      F("created_at", &CaseEvent::created_at),
                      F("updated_at", &CaseEvent::updated_at)};
  }
};

}  // namespace models
