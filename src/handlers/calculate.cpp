#include "handlers/calculate.hpp"

#include "handlers/helpers.hpp"
#include "handlers/module.hpp"

namespace handlers {
namespace {

using core::json::F;

struct CalculateRequest {
  std::string proceeding_type;
  std::string trigger_event_date;
  std::vector<std::string> selected_rule_ids;

  static constexpr auto Fields() {
    using R = CalculateRequest;
    return std::tuple{F("proceeding_type", &R::proceeding_type),
                      F("trigger_event_date", &R::trigger_event_date),
                      F("selected_rule_ids", &R::selected_rule_ids)};
  }
};

struct CalculateResponse {
  std::string proceeding_type;
  std::string trigger_event_date;
  std::vector<services::CalculatedDeadline> deadlines;

  static constexpr auto Fields() {
    using R = CalculateResponse;
    return std::tuple{F("proceeding_type", &R::proceeding_type),
                      F("trigger_event_date", &R::trigger_event_date),
                      F("deadlines", &R::deadlines)};
  }
};

}  // namespace

void CalculateHandlers::Calculate(http::Request& r, http::ResponseWriter& w) {
  CalculateRequest in;
  if (!DecodeBody(r, in)) return WriteError(w, 400, "invalid request body");
  if (in.proceeding_type.empty() || in.trigger_event_date.empty()) {
    return WriteError(w, 400, "proceeding_type and trigger_event_date are required");
  }
  auto trigger = services::ParseDate(in.trigger_event_date);
  if (!trigger) {
    return WriteError(w, 400, "invalid trigger_event_date format, expected YYYY-MM-DD");
  }

  std::vector<models::DeadlineRule> rules;
  if (!in.selected_rule_ids.empty()) {
    auto selected = rules_->GetByIDs(in.selected_rule_ids);
    if (!selected) {
      return WriteFailure(w, selected.error(), {.text = "failed to fetch selected rules"});
    }
    rules = std::move(*selected);
  } else {
    auto tree = rules_->GetRuleTree(in.proceeding_type);
    if (!tree) {
      return WriteFailure(
          w, tree.error(),
          {.text = "unknown proceeding type", .log = "failed to load rule tree", .status = 400});
    }
    services::FlattenTree(*tree, rules);
  }

  CalculateResponse out{std::move(in.proceeding_type), std::move(in.trigger_event_date),
                        calculator_->CalculateFromRules(*trigger, rules)};
  WriteJSON(w, 200, out);
}

void CalculateHandlers::Register(Routes& routes, const Services& s) {
  auto h = std::make_shared<CalculateHandlers>(s.calculator, s.rules);
  routes.Add({"POST", "/api/deadlines/calculate", Scope::kTenant}, h, &CalculateHandlers::Calculate)
      .Summary("Due dates of a proceeding's rules (or of the selected rules) from a trigger date")
      .Body<CalculateRequest>("proceeding_type and trigger_event_date (YYYY-MM-DD) are required")
      .Answer<CalculateResponse>(200, "the dated deadlines");
}

}  // namespace handlers
