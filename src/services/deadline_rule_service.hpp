#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/tenant_lookup.hpp"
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
  // The active type of that code.
  core::Result<models::ProceedingType> GetType(std::string_view code) { return ResolveType(code); }
  // The active rules of one type, or of all types.
  core::Result<std::vector<models::DeadlineRule>> List(std::optional<int> proceeding_type_id);
  // The active rules of an active type as a forest; a rule whose parent is not among them
  // is a root.
  core::Result<std::vector<models::RuleTreeNode>> GetRuleTree(std::string_view code);
  // The active rules reached from the type's active roots through active parents, whatever
  // their own type, ordered by sequence_order. A pending membership is read in the same
  // round trip, and checked first (kForbidden when the user is not a member).
  core::Result<FullTimeline> GetFullTimeline(
      std::string_view code, const std::optional<core::MembershipToConfirm>& pending = {});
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
// named children. Shared by the rule tree and the timeline. Each rule is passed to make
// once, after the parent links are read, so make may move out of rules it owns.
template <class T, class Rules, class Make>
std::vector<T> BuildForest(Rules&& rules, Make make) {
  const auto parent = ParentPositions(rules);
  const int n = static_cast<int>(rules.size());
  // Children of rule i, in the order of rules: child[begin[i] .. begin[i + 1]).
  std::vector<int> begin(rules.size() + 1, 0);
  std::vector<int> child(rules.size());
  std::vector<int> roots;
  for (int i = 0; i < n; ++i) {
    if (parent[i] < 0) {
      roots.push_back(i);
    } else {
      ++begin[parent[i] + 1];
    }
  }
  for (int i = 0; i < n; ++i) begin[i + 1] += begin[i];
  {
    std::vector<int> fill(begin.begin(), begin.end() - 1);
    for (int i = 0; i < n; ++i) {
      if (parent[i] >= 0) child[fill[parent[i]]++] = i;
    }
  }
  // Each node is made in its final place: a node's children vector is sized before any
  // child goes in, so the addresses on the stack stay valid (no recursion, no moves of
  // finished subtrees).
  std::vector<T> out;
  out.reserve(roots.size());
  std::vector<std::pair<T*, int>> stack;
  stack.reserve(rules.size());
  for (int r : roots) out.push_back(make(rules[r]));
  for (std::size_t k = out.size(); k-- > 0;) stack.push_back({&out[k], roots[k]});
  while (!stack.empty()) {
    auto [node, i] = stack.back();
    stack.pop_back();
    const int first = begin[i], count = begin[i + 1] - begin[i];
    node->children.reserve(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k) node->children.push_back(make(rules[child[first + k]]));
    for (int k = count; k-- > 0;) stack.push_back({&node->children[k], child[first + k]});
  }
  return out;
}

}  // namespace services
