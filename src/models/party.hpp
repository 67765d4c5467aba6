#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/text_enum.hpp"
#include "core/uuid.hpp"

namespace models {

// Which side of a case a party stands on: the firm's client, the other side, or neither
// (court, expert, intervener). The conflict check compares these.
enum class PartySide { kClient, kOpponent, kOther };
inline constexpr std::array<std::string_view, 3> kPartySideTexts = {"client", "opponent", "other"};
constexpr std::span<const std::string_view> EnumTexts(PartySide) { return kPartySideTexts; }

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
  std::optional<PartySide> side;

  static constexpr auto Fields() {
    using core::json::kOmitEmpty;
    using T = Party;
    return std::tuple{TARVO_FIELD(id),
                      TARVO_FIELD(tenant_id),
                      TARVO_FIELD(case_id),
                      TARVO_FIELD(name),
                      TARVO_FIELD(role, kOmitEmpty),
                      TARVO_FIELD(representative, kOmitEmpty),
                      TARVO_FIELD(contact_info),
                      TARVO_FIELD(side, kOmitEmpty)};
  }
};

// The body of party creation; contact_info is empty when the key is absent and holds the
// JSON text (also "null") when given.
struct CreatePartyInput {
  std::string name;
  std::optional<std::string> role;
  std::optional<std::string> representative;
  core::json::Raw contact_info;
  std::optional<PartySide> side;

  static constexpr auto Fields() {
    using T = CreatePartyInput;
    return std::tuple{TARVO_FIELD(name), TARVO_FIELD(role), TARVO_FIELD(representative),
                      TARVO_FIELD(contact_info), TARVO_FIELD(side)};
  }
};

// The body of a party update: text keys absent or null leave the column as it is;
// contact_info replaces the stored document whenever the key is present (null included).
struct UpdatePartyInput {
  std::optional<std::string> name;
  std::optional<std::string> role;
  std::optional<std::string> representative;
  core::json::Raw contact_info;
  std::optional<PartySide> side;

  static constexpr auto Fields() {
    using T = UpdatePartyInput;
    return std::tuple{TARVO_FIELD(name), TARVO_FIELD(role), TARVO_FIELD(representative),
                      TARVO_FIELD(contact_info), TARVO_FIELD(side)};
  }
};

}  // namespace models
