#include "handlers/deadline_rules.hpp"

#include <charconv>

#include "handlers/helpers.hpp"
#include "handlers/module.hpp"
#include "services/holidays.hpp"

namespace handlers {
namespace {

std::optional<int> ParseDecimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// One entry of the calendar list; empty texts are written as null.
struct CalendarEntry {
  std::string code;
  std::string name;
  std::optional<std::string> country;
  std::optional<std::string> region;
  std::optional<std::string> notes;

  static constexpr auto Fields() {
    using T = CalendarEntry;
    return std::tuple{TARVO_FIELD(code), TARVO_FIELD(name), TARVO_FIELD(country),
                      TARVO_FIELD(region), TARVO_FIELD(notes)};
  }
};

std::optional<std::string> OrNullText(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

}  // namespace

core::Status DeadlineRuleHandlers::ListCalendars(Call& call) {
  std::vector<CalendarEntry> out;
  for (const auto& c : services::CourtCalendars()) {
    out.push_back(CalendarEntry{std::string(c.code), std::string(c.name), OrNullText(c.country),
                                OrNullText(c.region), OrNullText(c.notes)});
  }
  WriteJSON(call.w, 200, out);
  return {};
}

core::Status DeadlineRuleHandlers::ListProceedingTypes(Call& c) {
  auto types = rules_->ListProceedingTypes();
  if (!types) return InternalError("failed to list proceeding types", types.error());
  WriteListOrNull(c.w, *types);
  return {};
}

core::Status DeadlineRuleHandlers::List(Call& c) {
  std::optional<int> type_id;
  if (std::string raw = c.r.Query("proceeding_type_id"); !raw.empty()) {
    type_id = ParseDecimal(raw);
    if (!type_id) return Invalid("invalid proceeding_type_id");
  }
  auto rules = rules_->List(type_id);
  if (!rules) return InternalError("failed to list deadline rules", rules.error());
  WriteListOrNull(c.w, *rules);
  return {};
}

core::Status DeadlineRuleHandlers::GetRuleTree(Call& c) {
  std::string_view code = c.r.PathValue("type");
  if (code.empty()) return Invalid("proceeding type code required");
  auto tree = rules_->GetRuleTree(code);
  if (!tree) {
    return Refused(tree.error(), core::ErrorKind::kNotFound, "proceeding type not found",
                   "failed to load rule tree");
  }
  WriteListOrNull(c.w, *tree);
  return {};
}

void DeadlineRuleHandlers::Provide(ServiceRegistry& s) {
  s.Provide<services::DeadlineRuleService, db::Pool>();
}

void DeadlineRuleHandlers::Register(Routes& routes, const ServiceRegistry& s) {
  routes.Tag("deadline-rules",
             "The rules, proceeding types and court calendars deadlines are computed by");
  auto h = std::make_shared<DeadlineRuleHandlers>(s.Get<services::DeadlineRuleService>());
  constexpr auto kTen = Scope::kTenant;
  routes.Add({"GET", "/api/deadline-rules", kTen}, h, &DeadlineRuleHandlers::List)
      .Id("listDeadlineRules")
      .Description("The active rules of one proceeding type, or of all when none is named.")
      .Summary("The active deadline rules, of one proceeding type or of all")
      .Query("proceeding_type_id", "integer", "only the rules of this proceeding type")
      .Answer<std::optional<std::vector<models::DeadlineRule>>>(200, "the rules (null for none)");
  routes.Add({"GET", "/api/deadline-rules/{type}", kTen}, h, &DeadlineRuleHandlers::GetRuleTree)
      .Id("getDeadlineRuleTree")
      .Description(
          "The rules of a proceeding type as a tree: each rule with the rules that follow from it.")
      .Summary("The rule tree of a proceeding type, by its code")
      .Answer<std::optional<std::vector<models::RuleTreeNode>>>(200, "the roots of the tree")
      .Errors({{404, "proceeding type not found"}});
  routes.Add({"GET", "/api/proceeding-types", kTen}, h, &DeadlineRuleHandlers::ListProceedingTypes)
      .Id("listProceedingTypes")
      .Description("The proceeding types that deadlines can be calculated for.")
      .Summary("The active proceeding types")
      .Answer<std::optional<std::vector<models::ProceedingType>>>(200, "the types (null for none)");
  routes.Add({"GET", "/api/holiday-calendars", kTen}, h, &DeadlineRuleHandlers::ListCalendars)
      .Id("listHolidayCalendars")
      .Description(
          "The calendars whose holidays a period can be kept by, for the calendar member of cases "
          "and calculations.")
      .Summary("The court calendars a period can be kept by: codes for calendar members")
      .Answer<std::vector<CalendarEntry>>(200, "the calendars");
}

}  // namespace handlers
