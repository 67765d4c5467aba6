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
    using core::json::kOmitEmpty;
    using T = DocumentTemplate;
    return std::tuple{TARVO_FIELD(id),         TARVO_FIELD(tenant_id, kOmitEmpty),
                      TARVO_FIELD(name),       TARVO_FIELD(description, kOmitEmpty),
                      TARVO_FIELD(category),   TARVO_FIELD(content),
                      TARVO_FIELD(variables),  TARVO_FIELD(is_system),
                      TARVO_FIELD(created_at), TARVO_FIELD(updated_at)};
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
    using T = CreateTemplateInput;
    return std::tuple{TARVO_FIELD(name), TARVO_FIELD(description), TARVO_FIELD(category),
                      TARVO_FIELD(content), TARVO_FIELD(variables)};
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
    using T = UpdateTemplateInput;
    return std::tuple{TARVO_FIELD(name), TARVO_FIELD(description), TARVO_FIELD(category),
                      TARVO_FIELD(content), TARVO_FIELD(variables)};
  }
};

}  // namespace models
