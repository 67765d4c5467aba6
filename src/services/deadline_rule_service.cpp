#include "services/deadline_rule_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

#include "db/record.hpp"

namespace services {
namespace {

#define TARVO_RULE_COLUMNS                                                                    \
  "id, proceeding_type_id, parent_id, code, name, description, primary_party, event_type, "   \
  "is_mandatory, duration_value, duration_unit, timing, rule_code, deadline_notes, "          \
  "sequence_order, condition_rule_id, alt_duration_value, alt_duration_unit, alt_rule_code, " \
  "is_spawn, spawn_label, is_active, created_at, updated_at"

constexpr std::string_view kListTypes =
    "SELECT id, code, name, description, jurisdiction, default_color, sort_order, is_active "
    "FROM proceeding_types WHERE is_active = true ORDER BY sort_order";
constexpr std::string_view kTypeByCode =
    "SELECT id, code, name, description, jurisdiction, default_color, sort_order, is_active "
    "FROM proceeding_types WHERE code = $1 AND is_active = true";
constexpr std::string_view kRulesOfType = "SELECT " TARVO_RULE_COLUMNS
                                          " FROM deadline_rules "
                                          "WHERE proceeding_type_id = $1 AND is_active = true "
                                          "ORDER BY sequence_order";
constexpr std::string_view kAllRules = "SELECT " TARVO_RULE_COLUMNS
                                       " FROM deadline_rules WHERE is_active = true "
                                       "ORDER BY proceeding_type_id, sequence_order";
// A child has one parent and a root none, so the walk down from roots never meets a cycle
// of parent links: it ends after at most every rule once.
constexpr std::string_view kTimeline =
    "WITH RECURSIVE reached AS ("
    " SELECT " TARVO_RULE_COLUMNS
    " FROM deadline_rules"
    " WHERE proceeding_type_id = $1 AND parent_id IS NULL AND is_active = true"
    " UNION ALL"
    // The children of each reached rule by one probe of the parent index: OFFSET 0 keeps the
    // subquery from being turned into a join, which the planner may make a hash join that
    // reads the whole table once per level (quadratic on a deep tree).
    " SELECT r.* FROM reached p CROSS JOIN LATERAL ("
    " SELECT " TARVO_RULE_COLUMNS
    " FROM deadline_rules WHERE parent_id = p.id AND is_active = true OFFSET 0) r"
    ") SELECT " TARVO_RULE_COLUMNS " FROM reached ORDER BY sequence_order";
constexpr std::string_view kByIDsPrefix =
    "SELECT " TARVO_RULE_COLUMNS " FROM deadline_rules WHERE id IN (";
constexpr std::string_view kByIDsSuffix = ") AND is_active = true ORDER BY sequence_order";

#undef TARVO_RULE_COLUMNS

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

template <class T>
core::Result<std::vector<T>> ReadRows(core::Result<db::Rows> rows, std::string_view what) {
  if (!rows) return core::Fail(rows.error().Wrap(what));
  auto list = db::ReadAll<T>(*rows);
  if (!list) return core::Fail(list.error().Wrap(what));
  return list;
}

// The same with the context text made only on failure (it quotes the request's code).
template <class T, class What>
requires std::is_invocable_r_v<std::string, What> core::Result<std::vector<T>> ReadRows(
    core::Result<db::Rows> rows, What what) {
  if (!rows) return core::Fail(rows.error().Wrap(what()));
  auto list = db::ReadAll<T>(*rows);
  if (!list) return core::Fail(list.error().Wrap(what()));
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
  return ReadRows<models::ProceedingType>(pool_->Query(kListTypes), "listing proceeding types");
}

core::Result<std::vector<models::DeadlineRule>> DeadlineRuleService::List(
    std::optional<int> proceeding_type_id) {
  if (proceeding_type_id) {
    return ReadRows<models::DeadlineRule>(pool_->Query(kRulesOfType, *proceeding_type_id),
                                          "listing deadline rules");
  }
  return ReadRows<models::DeadlineRule>(pool_->Query(kAllRules), "listing deadline rules");
}

core::Result<models::ProceedingType> DeadlineRuleService::ResolveType(std::string_view code) {
  auto what = [code] { return "resolving proceeding type " + Quote(code); };
  auto types = ReadRows<models::ProceedingType>(pool_->Query(kTypeByCode, code), what);
  if (!types) return core::Fail(types.error());
  if (types->empty()) return core::Fail(db::NoRowsError().Wrap(what()));
  return std::move(types->front());
}

core::Result<std::vector<models::RuleTreeNode>> DeadlineRuleService::GetRuleTree(
    std::string_view code) {
  auto type = ResolveType(code);
  if (!type) return core::Fail(type.error());
  auto rules = ReadRows<models::DeadlineRule>(pool_->Query(kRulesOfType, type->id), [code] {
    return "listing rules for type " + Quote(code);
  });
  if (!rules) return core::Fail(rules.error());
  return BuildTree(*rules);
}

core::Result<FullTimeline> DeadlineRuleService::GetFullTimeline(std::string_view code) {
  auto type = ResolveType(code);
  if (!type) return core::Fail(type.error());
  auto rules = ReadRows<models::DeadlineRule>(pool_->Query(kTimeline, type->id), [code] {
    return "fetching timeline for type " + Quote(code);
  });
  if (!rules) return core::Fail(rules.error());
  return FullTimeline{std::move(*rules), std::move(*type)};
}

core::Result<std::vector<models::DeadlineRule>> DeadlineRuleService::GetByIDs(
    const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<models::DeadlineRule>();
  // The protocol numbers parameters with 16 bits.
  if (ids.size() > 65535) {
    return core::Fail(core::ErrorKind::kInvalid, "building IN query: too many ids");
  }
  std::string sql(kByIDsPrefix);
  db::Params params;
  params.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += fmt::format("${}", i + 1);
    params.emplace_back(ids[i]);
  }
  sql += kByIDsSuffix;
  return ReadRows<models::DeadlineRule>(pool_->Exec(sql, params), "fetching rules by IDs");
}

}  // namespace services
