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
  // The pre-deadline: this many days before the moved end; null for none. Working days of
  // the deadline's calendar when pre_deadline_working, else calendar days.
  std::optional<int> pre_deadline_days;
  bool pre_deadline_working = false;

  static constexpr auto Fields() {
    using core::json::kOmitEmpty;
    using T = DeadlineRule;
    return std::tuple{TARVO_FIELD(id),
                      TARVO_FIELD(proceeding_type_id, kOmitEmpty),
                      TARVO_FIELD(parent_id, kOmitEmpty),
                      TARVO_FIELD(code, kOmitEmpty),
                      TARVO_FIELD(name),
                      TARVO_FIELD(description, kOmitEmpty),
                      TARVO_FIELD(primary_party, kOmitEmpty),
                      TARVO_FIELD(event_type, kOmitEmpty),
                      TARVO_FIELD(is_mandatory),
                      TARVO_FIELD(duration_value),
                      TARVO_FIELD(duration_unit),
                      TARVO_FIELD(timing, kOmitEmpty),
                      TARVO_FIELD(rule_code, kOmitEmpty),
                      TARVO_FIELD(deadline_notes, kOmitEmpty),
                      TARVO_FIELD(sequence_order),
                      TARVO_FIELD(condition_rule_id, kOmitEmpty),
                      TARVO_FIELD(alt_duration_value, kOmitEmpty),
                      TARVO_FIELD(alt_duration_unit, kOmitEmpty),
                      TARVO_FIELD(alt_rule_code, kOmitEmpty),
                      TARVO_FIELD(is_spawn),
                      TARVO_FIELD(spawn_label, kOmitEmpty),
                      TARVO_FIELD(is_active),
                      TARVO_FIELD(created_at),
                      TARVO_FIELD(updated_at),
                      TARVO_FIELD(pre_deadline_days),
                      TARVO_FIELD(pre_deadline_working)};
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
    using core::json::kOmitEmpty;
    using T = RuleTreeNode;
    return std::tuple_cat(DeadlineRule::Fields(), std::tuple{TARVO_FIELD(children, kOmitEmpty)});
  }
};

}  // namespace models
