#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "core/json.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace models {

// A text with placeholders that is filled from a case and its firm. System templates have no
// tenant (the member is then left out) and are shared by every tenant, read-only.
struct DocumentTemplate {
  core::Uuid id;
  std::optional<core::Uuid> tenant_id;
  std::string name;
  std::optional<std::string> description;
  std::string category;
  std::string content;
  core::json::Raw variables;
  bool is_system = false;
  core::Timestamp created_at;
  core::Timestamp updated_at;

  static constexpr auto Fields() {
    using core::json::F;
    using core::json::kOmitEmpty;
    return std::tuple{F("id", &DocumentTemplate::id),
                      F("tenant_id", &DocumentTemplate::tenant_id, kOmitEmpty),
                      F("name", &DocumentTemplate::name),
                      F("description", &DocumentTemplate::description, kOmitEmpty),
                      F("category", &DocumentTemplate::category),
                      F("content", &DocumentTemplate::content),
                      F("variables", &DocumentTemplate::variables),
                      F("is_system", &DocumentTemplate::is_system),
                      F("created_at", &DocumentTemplate::created_at),
                      F("updated_at", &DocumentTemplate::updated_at)};
  }
};

// The body of template creation; variables is raw JSON, empty when the member was absent.
struct CreateTemplateInput {
  std::string name;
  std::optional<std::string> description;
  std::string category;
  std::string content;
  core::json::Raw variables;

  static constexpr auto Fields() {
    using core::json::F;
    return std::tuple{
        F("name", &CreateTemplateInput::name), F("description", &CreateTemplateInput::description),
        F("category", &CreateTemplateInput::category), F("content", &CreateTemplateInput::content),
        F("variables", &CreateTemplateInput::variables)};
  }
};

// The body of a template update: an absent or null member leaves its column unchanged. The
// field names are the column names, in the order the SET list is built.
struct UpdateTemplateInput {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> category;
  std::optional<std::string> content;
  core::json::Raw variables;

  static constexpr auto Fields() {
    using core::json::F;
    return std::tuple{
        F("name", &UpdateTemplateInput::name), F("description", &UpdateTemplateInput::description),
        F("category", &UpdateTemplateInput::category), F("content", &UpdateTemplateInput::content),
        F("variables", &UpdateTemplateInput::variables)};
  }
};

}  // namespace models
