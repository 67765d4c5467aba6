#include "services/deadline_rule_service.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "db/record.hpp"
#include "services/tenant_service.hpp"

namespace services {
namespace {

using models::DeadlineRule;
using models::ProceedingType;

const db::Query kListTypes{
    "list_proceeding_types",
    db::Select<ProceedingType>("FROM proceeding_types WHERE is_active = true ORDER BY sort_order")};
const db::Query kTypeByCode{
    "proceeding_type_by_code",
    db::Select<ProceedingType>("FROM proceeding_types WHERE code = $1 AND is_active = true")};
const db::Query kRulesOfType{
    "rules_of_type", db::Select<DeadlineRule>("FROM deadline_rules WHERE proceeding_type_id = $1 "
                                              "AND is_active = true ORDER BY sequence_order")};
const db::Query kAllRules{"all_rules",
                          db::Select<DeadlineRule>("FROM deadline_rules WHERE is_active = true "
                                                   "ORDER BY proceeding_type_id, sequence_order")};
// A child has one parent and a root none, so the walk down from roots never meets a cycle
// of parent links: it ends after at most every rule once. The type is named by its code, so
// that this statement and kTypeByCode share one round trip.
const db::Query kTimeline{
    "rule_timeline",
    "WITH RECURSIVE reached AS (" +
        db::Select<DeadlineRule>("FROM deadline_rules WHERE proceeding_type_id = (SELECT id "
                                 "FROM proceeding_types WHERE code = $1 AND is_active = true) "
                                 "AND parent_id IS NULL AND is_active = true") +
        // The children of each reached rule by one probe of the parent index: OFFSET 0 keeps
        // the subquery from being turned into a join, which the planner may make a hash join
        // that reads the whole table once per level (quadratic on a deep tree).
        " UNION ALL SELECT r.* FROM reached p CROSS JOIN LATERAL (" +
        db::Select<DeadlineRule>("FROM deadline_rules WHERE parent_id = p.id AND is_active = true "
                                 "OFFSET 0") +
        ") r) " + db::Select<DeadlineRule>("FROM reached ORDER BY sequence_order")};

// The code as a double-quoted literal with backslash escapes, as error texts show it.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

template <class T, class... A>
core::Result<std::vector<T>> ReadRows(db::Pool& pool, std::string_view what, const db::Query& q,
                                      const A&... args) {
  auto list = db::QueryAll<T>(pool, q, args...);
  if (!list) return core::Fail(list.error().Wrap(what));
  return list;
}

}  // namespace

std::vector<int> ParentPositions(const std::vector<models::DeadlineRule>& rules) {
  const int n = static_cast<int>(rules.size());
  // Positions sorted by id (ties by position, so that a repeated id resolves to its first
  // rule), searched by binary search: one allocation for any number of rules.
  std::vector<std::pair<core::Uuid, int>> pos;
  pos.reserve(rules.size());
  for (int i = 0; i < n; ++i) pos.emplace_back(rules[i].id, i);
  std::sort(pos.begin(), pos.end());
  std::vector<int> parent(rules.size(), -1);
  for (int i = 0; i < n; ++i) {
    if (!rules[i].parent_id) continue;
    const core::Uuid& want = *rules[i].parent_id;
    auto it = std::lower_bound(pos.begin(), pos.end(), want,
                               [](const auto& p, const core::Uuid& id) { return p.first < id; });
    if (it != pos.end() && it->first == want) parent[i] = it->second;
  }
  // Follow each rule's chain of parents once; a chain that runs into itself is a cycle,
  // broken at its member that comes first.
  enum : char { kNew, kOnPath, kDone };
  std::vector<char> state(rules.size(), kNew);
  std::vector<int> path;
  for (int i = 0; i < n; ++i) {
    path.clear();
    int j = i;
    while (j >= 0 && state[j] == kNew) {
      state[j] = kOnPath;
      path.push_back(j);
      j = parent[j];
    }
    if (j >= 0 && state[j] == kOnPath) {
      auto start = std::find(path.begin(), path.end(), j);
      parent[*std::min_element(start, path.end())] = -1;
    }
    for (int p : path) state[p] = kDone;
  }
  return parent;
}

std::vector<models::RuleTreeNode> BuildTree(const std::vector<models::DeadlineRule>& rules) {
  return BuildForest<models::RuleTreeNode>(rules, [](const models::DeadlineRule& rule) {
    models::RuleTreeNode node;
    static_cast<models::DeadlineRule&>(node) = rule;
    return node;
  });
}

core::Result<std::vector<models::ProceedingType>> DeadlineRuleService::ListProceedingTypes() {
  return ReadRows<ProceedingType>(*pool_, "listing proceeding types", kListTypes);
}

core::Result<std::vector<models::DeadlineRule>> DeadlineRuleService::List(
    std::optional<int> proceeding_type_id) {
  if (proceeding_type_id) {
    return ReadRows<DeadlineRule>(*pool_, "listing deadline rules", kRulesOfType,
                                  *proceeding_type_id);
  }
  return ReadRows<DeadlineRule>(*pool_, "listing deadline rules", kAllRules);
}

namespace {

// The type that a lookup by code found; a failure or no row names the code.
core::Result<ProceedingType> FoundType(std::string_view code,
                                       core::Result<std::optional<ProceedingType>> type) {
  if (!type) return core::Fail(type.error().Wrap("resolving proceeding type " + Quote(code)));
  if (!*type) return core::Fail(db::NoRowsError().Wrap("resolving proceeding type " + Quote(code)));
  return std::move(**type);
}

}  // namespace

core::Result<models::ProceedingType> DeadlineRuleService::ResolveType(std::string_view code) {
  return FoundType(code, db::QueryOne<ProceedingType>(*pool_, kTypeByCode, code));
}

core::Result<std::vector<models::RuleTreeNode>> DeadlineRuleService::GetRuleTree(
    std::string_view code) {
  auto type = ResolveType(code);
  if (!type) return core::Fail(type.error());
  auto rules = db::QueryAll<DeadlineRule>(*pool_, kRulesOfType, type->id);
  if (!rules) return core::Fail(rules.error().Wrap("listing rules for type " + Quote(code)));
  return BuildTree(*rules);
}

core::Result<FullTimeline> DeadlineRuleService::GetFullTimeline(
    std::string_view code, const std::optional<core::MembershipToConfirm>& pending) {
  auto results = TenantService::PipelineAsMember(
      *pool_, pending,
      {db::Piped(kTypeByCode, db::MakeParams(code)), db::Piped(kTimeline, db::MakeParams(code))});
  if (!results) return core::Fail(results.error());
  auto type = FoundType(code, db::ReadOne<ProceedingType>(kTypeByCode, (*results)[0]));
  if (!type) return core::Fail(type.error());
  auto rules = db::ReadAll<DeadlineRule>(kTimeline, (*results)[1]);
  if (!rules) return core::Fail(rules.error().Wrap("fetching timeline for type " + Quote(code)));
  return FullTimeline{std::move(*rules), std::move(*type)};
}

core::Result<std::vector<models::DeadlineRule>> DeadlineRuleService::GetByIDs(
    const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<models::DeadlineRule>();
  // The protocol numbers parameters with 16 bits.
  if (ids.size() > 65535) {
    return core::Fail(core::ErrorKind::kInvalid, "building IN query: too many ids");
  }
  db::Builder by_ids("rules_by_ids", db::Select<DeadlineRule>("FROM deadline_rules WHERE id IN ("));
  by_ids.BindList(db::Params(ids.begin(), ids.end()))
      .Add(") AND is_active = true ORDER BY sequence_order");
  auto rules = db::QueryAll<DeadlineRule>(*pool_, by_ids);
  if (!rules) return core::Fail(rules.error().Wrap("fetching rules by IDs"));
  return rules;
}

}  // namespace services
