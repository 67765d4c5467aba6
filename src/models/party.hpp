#pragma once

#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/uuid.hpp"

namespace models {

// A person or organisation taking part in a case; contact_info is kept as the client sent
// it and written as null when it holds no document.
struct Party {
  core::Uuid id;
  core::Uuid tenant_id;
  core::Uuid case_id;
  std::string name;
  std::optional<std::string> role;
  std::optional<std::string> representative;
  core::json::Raw contact_info;

  static constexpr auto Fields() {
    using core::json::F;
    using core::json::kOmitEmpty;
    return std::tuple{F("id", &Party::id),
                      F("tenant_id", &Party::tenant_id),
                      F("case_id", &Party::case_id),
                      F("name", &Party::name),
                      F("role", &Party::role, kOmitEmpty),
                      F("representative", &Party::representative, kOmitEmpty),
                      F("contact_info", &Party::contact_info)};
  }
};

// The body of party creation; contact_info is empty when the key is absent and holds the
// JSON text (also "null") when given.
struct CreatePartyInput {
  std::string name;
  std::optional<std::string> role;
  std::optional<std::string> representative;
  core::json::Raw contact_info;

  static constexpr auto Fields() {
    using core::json::F;
    return std::tuple{F("name", &CreatePartyInput::name), F("role", &CreatePartyInput::role),
                      F("representative", &CreatePartyInput::representative),
                      F("contact_info", &CreatePartyInput::contact_info)};
  }
};

// The body of a party update: text keys absent or null leave the column as it is;
// contact_info replaces the stored document whenever the key is present (null included).
struct UpdatePartyInput {
  std::optional<std::string> name;
  std::optional<std::string> role;
  std::optional<std::string> representative;
  core::json::Raw contact_info;

  static constexpr auto Fields() {
    using core::json::F;
    return std::tuple{F("name", &UpdatePartyInput::name), F("role", &UpdatePartyInput::role),
                      F("representative", &UpdatePartyInput::representative),
                      F("contact_info", &UpdatePartyInput::contact_info)};
  }
};

}  // namespace models
