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
    using core::json::F;
    using T = ExtractedDeadline;
    return std::tuple{F("title", &T::title),
                      F("due_date", &T::due_date),
                      F("duration_value", &T::duration_value),
                      F("duration_unit", &T::duration_unit),
                      F("timing", &T::timing),
                      F("trigger_event", &T::trigger_event),
                      F("rule_reference", &T::rule_reference),
                      F("confidence", &T::confidence),
                      F("source_quote", &T::source_quote)};
  }
};

struct StrategyStep {
  std::string priority;
  std::string action;
  std::string reasoning;
  std::string deadline;

  static constexpr auto Fields() {
    using core::json::F;
    using T = StrategyStep;
    return std::tuple{F("priority", &T::priority), F("action", &T::action),
                      F("reasoning", &T::reasoning),
                      F("deadline", &T::deadline, core::json::kOmitEmpty)};
  }
};

struct RiskItem {
  std::string level;
  std::string risk;
  std::string mitigation;

  static constexpr auto Fields() {
    using core::json::F;
    using T = RiskItem;
    return std::tuple{F("level", &T::level), F("risk", &T::risk), F("mitigation", &T::mitigation)};
  }
};

struct TimelineItem {
  std::string date;
  std::string event;
  std::string importance;

  static constexpr auto Fields() {
    using core::json::F;
    using T = TimelineItem;
    return std::tuple{F("date", &T::date), F("event", &T::event), F("importance", &T::importance)};
  }
};

// The strategy of a case; a list the model left out (or gave as null) stays null.
struct StrategyRecommendation {
  std::string summary;
  std::optional<std::vector<StrategyStep>> next_steps;
  std::optional<std::vector<RiskItem>> risk_assessment;
  std::optional<std::vector<TimelineItem>> timeline;

  static constexpr auto Fields() {
    using core::json::F;
    using T = StrategyRecommendation;
    return std::tuple{F("summary", &T::summary), F("next_steps", &T::next_steps),
                      F("risk_assessment", &T::risk_assessment), F("timeline", &T::timeline)};
  }
};

struct DocumentDraft {
  std::string title;
  std::string content;
  std::string language;

  static constexpr auto Fields() {
    using core::json::F;
    using T = DocumentDraft;
    return std::tuple{F("title", &T::title), F("content", &T::content),
                      F("language", &T::language)};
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
    using core::json::F;
    using T = SimilarCase;
    return std::tuple{F("case_number", &T::case_number),
                      F("title", &T::title),
                      F("court", &T::court),
                      F("date", &T::date),
                      F("relevance", &T::relevance),
                      F("explanation", &T::explanation),
                      F("key_holdings", &T::key_holdings),
                      F("url", &T::url, core::json::kOmitEmpty)};
  }
};

}  // namespace models
