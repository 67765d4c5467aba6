#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json.hpp"

// What the AI features answer. Every value that comes from the model is its own, passed on
// unchecked as data: the readers only make sure each has the JSON type named here.
namespace models {

// One deadline found in a court document.
struct ExtractedDeadline {
  std::string title;
  std::optional<std::string> due_date;
  std::int64_t duration_value = 0;
  std::string duration_unit;
  std::string timing;
  std::string trigger_event;
  std::string rule_reference;
  double confidence = 0;
  std::string source_quote;

  static constexpr auto Fields() {
    using T = ExtractedDeadline;
    return std::tuple{
        TARVO_FIELD(title),          TARVO_FIELD(due_date),   TARVO_FIELD(duration_value),
        TARVO_FIELD(duration_unit),  TARVO_FIELD(timing),     TARVO_FIELD(trigger_event),
        TARVO_FIELD(rule_reference), TARVO_FIELD(confidence), TARVO_FIELD(source_quote)};
  }
};

struct StrategyStep {
  std::string priority;
  std::string action;
  std::string reasoning;
  std::string deadline;

  static constexpr auto Fields() {
    using T = StrategyStep;
    return std::tuple{TARVO_FIELD(priority), TARVO_FIELD(action), TARVO_FIELD(reasoning),
                      TARVO_FIELD(deadline, core::json::kOmitEmpty)};
  }
};

struct RiskItem {
  std::string level;
  std::string risk;
  std::string mitigation;

  static constexpr auto Fields() {
    using T = RiskItem;
    return std::tuple{TARVO_FIELD(level), TARVO_FIELD(risk), TARVO_FIELD(mitigation)};
  }
};

struct TimelineItem {
  std::string date;
  std::string event;
  std::string importance;

  static constexpr auto Fields() {
    using T = TimelineItem;
    return std::tuple{TARVO_FIELD(date), TARVO_FIELD(event), TARVO_FIELD(importance)};
  }
};

// The strategy of a case; a list the model left out (or gave as null) stays null.
struct StrategyRecommendation {
  std::string summary;
  std::optional<std::vector<StrategyStep>> next_steps;
  std::optional<std::vector<RiskItem>> risk_assessment;
  std::optional<std::vector<TimelineItem>> timeline;

  static constexpr auto Fields() {
    using T = StrategyRecommendation;
    return std::tuple{TARVO_FIELD(summary), TARVO_FIELD(next_steps), TARVO_FIELD(risk_assessment),
                      TARVO_FIELD(timeline)};
  }
};

struct DocumentDraft {
  std::string title;
  std::string content;
  std::string language;

  static constexpr auto Fields() {
    using T = DocumentDraft;
    return std::tuple{TARVO_FIELD(title), TARVO_FIELD(content), TARVO_FIELD(language)};
  }
};

// A published decision ranked as similar to the matter asked about.
struct SimilarCase {
  std::string case_number;
  std::string title;
  std::string court;
  std::string date;
  double relevance = 0;
  std::string explanation;
  std::string key_holdings;
  std::optional<std::string> url;  // left out without a case number

  static constexpr auto Fields() {
    using T = SimilarCase;
    return std::tuple{TARVO_FIELD(case_number),  TARVO_FIELD(title),
                      TARVO_FIELD(court),        TARVO_FIELD(date),
                      TARVO_FIELD(relevance),    TARVO_FIELD(explanation),
                      TARVO_FIELD(key_holdings), TARVO_FIELD(url, core::json::kOmitEmpty)};
  }
};

}  // namespace models
