#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "db/db.hpp"
#include "models/deadline_rule.hpp"
#include "models/proceeding_type.hpp"

namespace services {

// The active rules of a type as reached from its roots, and the type.
struct FullTimeline {
  std::vector<models::DeadlineRule> rules;
  models::ProceedingType type;
};

// Reads proceeding types and their rule trees (reference data shared by all tenants).
class DeadlineRuleService {
 public:
  explicit DeadlineRuleService(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

  core::Result<std::vector<models::ProceedingType>> ListProceedingTypes();
  // The active rules of one type, or of all types.
  core::Result<std::vector<models::DeadlineRule>> List(std::optional<int> proceeding_type_id);
  // The active rules of an active type as a forest; a rule whose parent is not among them
  // is a root.
  core::Result<std::vector<models::RuleTreeNode>> GetRuleTree(std::string_view code);
  // The active rules reached from the type's active roots through active parents, whatever
  // their own type, ordered by sequence_order.
  core::Result<FullTimeline> GetFullTimeline(std::string_view code);
  // The active rules among ids, ordered by sequence_order; unknown ids are dropped.
  core::Result<std::vector<models::DeadlineRule>> GetByIDs(const std::vector<std::string>& ids);

 private:
  core::Result<models::ProceedingType> ResolveType(std::string_view code);

  std::shared_ptr<db::Pool> pool_;
};

// For each rule, the position of its parent in rules, or -1 for a root: a rule whose
// parent is unset or not among rules. On a cycle of parent links the member that comes
// first in rules becomes a root, so that every rule sits in the forest exactly once.
std::vector<int> ParentPositions(const std::vector<models::DeadlineRule>& rules);

// The forest of rules: roots and each node's children keep the order of rules.
std::vector<models::RuleTreeNode> BuildTree(const std::vector<models::DeadlineRule>& rules);

// The forest over rules with nodes made by make(rule); T keeps its child nodes in a member
// named children. Shared by the rule tree and the timeline.
template <class T, class Make>
std::vector<T> BuildForest(const std::vector<models::DeadlineRule>& rules, Make make) {
  const auto parent = ParentPositions(rules);
  const int n = static_cast<int>(rules.size());
  std::vector<std::vector<int>> kids(rules.size());
  std::vector<int> roots;
  for (int i = 0; i < n; ++i) {
    if (parent[i] < 0) {
      roots.push_back(i);
    } else {
      kids[parent[i]].push_back(i);
    }
  }
  // Children are assembled before their parents (post-order, without recursion), then
  // moved into place.
  std::vector<std::optional<T>> built(rules.size());
  std::vector<std::pair<int, bool>> stack;
  for (auto it = roots.rbegin(); it != roots.rend(); ++it) stack.push_back({*it, false});
  while (!stack.empty()) {
    auto [i, expanded] = stack.back();
    if (!expanded) {
      stack.back().second = true;
      for (int k : kids[i]) stack.push_back({k, false});
      continue;
    }
    stack.pop_back();
    T node = make(rules[i]);
    node.children.reserve(kids[i].size());
    for (int k : kids[i]) node.children.push_back(std::move(*built[k]));
    built[i] = std::move(node);
  }
  std::vector<T> out;
  out.reserve(roots.size());
  for (int r : roots) out.push_back(std::move(*built[r]));
  return out;
}

}  // namespace services
