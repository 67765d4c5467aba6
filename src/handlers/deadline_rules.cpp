#include "handlers/deadline_rules.hpp"

#include <charconv>

#include "handlers/helpers.hpp"
#include "handlers/module.hpp"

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

void DeadlineRuleHandlers::ListCalendars(http::Request&, http::ResponseWriter& w) {
  std::vector<CalendarEntry> out;
  for (const auto& c : services::CourtCalendars()) {
    out.push_back(CalendarEntry{std::string(c.code), std::string(c.name), OrNullText(c.country),
                                OrNullText(c.region), OrNullText(c.notes)});
  }
  WriteJSON(w, 200, out);
}

void DeadlineRuleHandlers::ListProceedingTypes(http::Request&, http::ResponseWriter& w) {
  auto types = rules_->ListProceedingTypes();
  if (!types) return InternalError(w, "failed to list proceeding types", types.error());
  WriteListOrNull(w, *types);
}

void DeadlineRuleHandlers::List(http::Request& r, http::ResponseWriter& w) {
  std::optional<int> type_id;
  if (std::string raw = r.Query("proceeding_type_id"); !raw.empty()) {
    type_id = ParseDecimal(raw);
    if (!type_id) return WriteError(w, 400, "invalid proceeding_type_id");
  }
  auto rules = rules_->List(type_id);
  if (!rules) return InternalError(w, "failed to list deadline rules", rules.error());
  WriteListOrNull(w, *rules);
}

void DeadlineRuleHandlers::GetRuleTree(http::Request& r, http::ResponseWriter& w) {
  std::string_view code = r.PathValue("type");
  if (code.empty()) return WriteError(w, 400, "proceeding type code required");
  auto tree = rules_->GetRuleTree(code);
  if (!tree) {
    return WriteFailure(
        w, tree.error(),
        {.text = "proceeding type not found", .log = "failed to load rule tree", .status = 404});
  }
  WriteListOrNull(w, *tree);
}

void DeadlineRuleHandlers::Register(Routes& routes, const Services& s) {
  auto h = std::make_shared<DeadlineRuleHandlers>(s.rules);
  constexpr auto kTen = Scope::kTenant;
  routes.Add({"GET", "/api/deadline-rules", kTen}, h, &DeadlineRuleHandlers::List)
      .Summary("The active deadline rules, of one proceeding type or of all")
      .Query("proceeding_type_id", "integer", "only the rules of this proceeding type")
      .Answer<std::optional<std::vector<models::DeadlineRule>>>(200, "the rules (null for none)");
  routes.Add({"GET", "/api/deadline-rules/{type}", kTen}, h, &DeadlineRuleHandlers::GetRuleTree)
      .Summary("The rule tree of a proceeding type, by its code")
      .Answer<std::optional<std::vector<models::RuleTreeNode>>>(200, "the roots of the tree")
      .Errors({{404, "proceeding type not found"}});
  routes.Add({"GET", "/api/proceeding-types", kTen}, h, &DeadlineRuleHandlers::ListProceedingTypes)
      .Summary("The active proceeding types")
      .Answer<std::optional<std::vector<models::ProceedingType>>>(200, "the types (null for none)");
  routes.Add({"GET", "/api/holiday-calendars", kTen}, h, &DeadlineRuleHandlers::ListCalendars)
      .Summary("The court calendars a period can be kept by: codes for calendar members")
      .Answer<std::vector<CalendarEntry>>(200, "the calendars");
}

}  // namespace handlers
