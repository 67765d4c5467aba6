#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"
#include "core/tree.hpp"
#include "core/uuid.hpp"

namespace models {

// One procedural step of a proceeding type: its period and the step that starts it
// (parent_id; none for a step started by the trigger event). Reference data, read only.
struct DeadlineRule {
  core::Uuid id;
  std::optional<int> proceeding_type_id;
  std::optional<core::Uuid> parent_id;
  std::optional<std::string> code;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> primary_party;
  std::optional<std::string> event_type;
  bool is_mandatory = false;
  int duration_value = 0;
  std::string duration_unit;
  std::optional<std::string> timing;
  std::optional<std::string> rule_code;
  std::optional<std::string> deadline_notes;
  int sequence_order = 0;
  std::optional<core::Uuid> condition_rule_id;
  std::optional<int> alt_duration_value;
  std::optional<std::string> alt_duration_unit;
  std::optional<std::string> alt_rule_code;
  bool is_spawn = false;
  std::optional<std::string> spawn_label;
  bool is_active = false;
  core::Timestamp created_at;
  core::Timestamp updated_at;

  static constexpr auto Fields() {
    using core::json::F;
    using core::json::kOmitEmpty;
    using R = DeadlineRule;
    return std::tuple{F("id", &R::id),
                      F("proceeding_type_id", &R::proceeding_type_id, kOmitEmpty),
                      F("parent_id", &R::parent_id, kOmitEmpty),
                      F("code", &R::code, kOmitEmpty),
                      F("name", &R::name),
                      F("description", &R::description, kOmitEmpty),
                      F("primary_party", &R::primary_party, kOmitEmpty),
                      F("event_type", &R::event_type, kOmitEmpty),
                      F("is_mandatory", &R::is_mandatory),
                      F("duration_value", &R::duration_value),
                      F("duration_unit", &R::duration_unit),
                      F("timing", &R::timing, kOmitEmpty),
                      F("rule_code", &R::rule_code, kOmitEmpty),
                      F("deadline_notes", &R::deadline_notes, kOmitEmpty),
                      F("sequence_order", &R::sequence_order),
                      F("condition_rule_id", &R::condition_rule_id, kOmitEmpty),
                      F("alt_duration_value", &R::alt_duration_value, kOmitEmpty),
                      F("alt_duration_unit", &R::alt_duration_unit, kOmitEmpty),
                      F("alt_rule_code", &R::alt_rule_code, kOmitEmpty),
                      F("is_spawn", &R::is_spawn),
                      F("spawn_label", &R::spawn_label, kOmitEmpty),
                      F("is_active", &R::is_active),
                      F("created_at", &R::created_at),
                      F("updated_at", &R::updated_at)};
  }
};

// A rule with the rules it starts; in JSON the rule's members come first, then
// "children" (left out when there are none).
struct RuleTreeNode : DeadlineRule {
  std::vector<RuleTreeNode> children;

  // Moved, never copied: a copy would recurse once per level. Destroying releases the
  // levels one after another.
  RuleTreeNode() = default;
  RuleTreeNode(const RuleTreeNode&) = delete;
  RuleTreeNode(RuleTreeNode&&) noexcept = default;
  RuleTreeNode& operator=(const RuleTreeNode&) = delete;
  RuleTreeNode& operator=(RuleTreeNode&&) noexcept = default;
  ~RuleTreeNode() { core::ReleaseChildren(children); }

  static constexpr auto Fields() {
    using core::json::F;
    using core::json::kOmitEmpty;
    return std::tuple_cat(DeadlineRule::Fields(),
                          std::tuple{F("children", &RuleTreeNode::children, kOmitEmpty)});
  }
};

}  // namespace models
