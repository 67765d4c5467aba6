#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "models/case_event.hpp"
#include "models/party.hpp"

namespace models {

// The file of one court matter; the delete route archives it, rows are never removed.
struct Case {
  core::Uuid id;
  core::Uuid tenant_id;
  std::string case_number;
  std::string title;
  std::optional<std::string> case_type;
  std::optional<std::string> court;
  std::optional<std::string> court_ref;
  std::string status;
  std::optional<std::string> ai_summary;
  std::optional<std::string> calendar;  // the holiday calendar of the forum, by code
  core::json::Raw metadata;
  core::Timestamp created_at;
  core::Timestamp updated_at;

  static constexpr auto Fields() {
    using core::json::F;
    using core::json::kOmitEmpty;
    return std::tuple{F("id", &Case::id),
                      F("tenant_id", &Case::tenant_id),
                      F("case_number", &Case::case_number),
                      F("title", &Case::title),
                      F("case_type", &Case::case_type, kOmitEmpty),
                      F("court", &Case::court, kOmitEmpty),
                      F("court_ref", &Case::court_ref, kOmitEmpty),
                      F("status", &Case::status),
                      F("ai_summary", &Case::ai_summary, kOmitEmpty),
                      F("calendar", &Case::calendar, kOmitEmpty),
                      F("metadata", &Case::metadata),
                      F("created_at", &Case::created_at),
                      F("updated_at", &Case::updated_at)};
  }
};

// The single-case read: the case's members at the top level, then what hangs off it.
// Empty lists stay nullopt and are written as null.
struct CaseDetail : Case {
  std::optional<std::vector<Party>> parties;
  std::optional<std::vector<CaseEvent>> recent_events;
  std::int64_t deadlines_count = 0;

  static constexpr auto Fields() {
    using core::json::F;
    return std::tuple_cat(Case::Fields(),
                          std::tuple{F("parties", &CaseDetail::parties),
                                     F("recent_events", &CaseDetail::recent_events),
                                     F("deadlines_count", &CaseDetail::deadlines_count)});
  }
};

// The body of case creation.
struct CreateCaseInput {
  std::string case_number;
  std::string title;
  std::optional<std::string> case_type;
  std::optional<std::string> court;
  std::optional<std::string> court_ref;
  std::string status;
  std::optional<std::string> calendar;

  static constexpr auto Fields() {
    using core::json::F;
    return std::tuple{
        F("case_number", &CreateCaseInput::case_number), F("title", &CreateCaseInput::title),
        F("case_type", &CreateCaseInput::case_type),     F("court", &CreateCaseInput::court),
        F("court_ref", &CreateCaseInput::court_ref),     F("status", &CreateCaseInput::status),
        F("calendar", &CreateCaseInput::calendar)};
  }
};

// The body of a case update: a key that is absent or null leaves its column unchanged, so
// a column cannot be set back to null here.
struct UpdateCaseInput {
  std::optional<std::string> case_number;
  std::optional<std::string> title;
  std::optional<std::string> case_type;
  std::optional<std::string> court;
  std::optional<std::string> court_ref;
  std::optional<std::string> status;
  std::optional<std::string> calendar;

  static constexpr auto Fields() {
    using core::json::F;
    return std::tuple{
        F("case_number", &UpdateCaseInput::case_number), F("title", &UpdateCaseInput::title),
        F("case_type", &UpdateCaseInput::case_type),     F("court", &UpdateCaseInput::court),
        F("court_ref", &UpdateCaseInput::court_ref),     F("status", &UpdateCaseInput::status),
        F("calendar", &UpdateCaseInput::calendar)};
  }
};

}  // namespace models
