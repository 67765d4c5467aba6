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
  bool restricted = false;  // behind an ethical wall: only assignees and owners see it

  static constexpr auto Fields() {
    using core::json::kOmitEmpty;
    using T = Case;
    return std::tuple{TARVO_FIELD(id),
                      TARVO_FIELD(tenant_id),
                      TARVO_FIELD(case_number),
                      TARVO_FIELD(title),
                      TARVO_FIELD(case_type, kOmitEmpty),
                      TARVO_FIELD(court, kOmitEmpty),
                      TARVO_FIELD(court_ref, kOmitEmpty),
                      TARVO_FIELD(status),
                      TARVO_FIELD(ai_summary, kOmitEmpty),
                      TARVO_FIELD(calendar, kOmitEmpty),
                      TARVO_FIELD(metadata),
                      TARVO_FIELD(created_at),
                      TARVO_FIELD(updated_at),
                      TARVO_FIELD(restricted)};
  }
};

// The single-case read: the case's members at the top level, then what hangs off it.
// Empty lists stay nullopt and are written as null.
struct CaseDetail : Case {
  std::optional<std::vector<Party>> parties;
  std::optional<std::vector<CaseEvent>> recent_events;
  std::int64_t deadlines_count = 0;

  static constexpr auto Fields() {
    using T = CaseDetail;
    return std::tuple_cat(
        Case::Fields(),
        std::tuple{TARVO_FIELD(parties), TARVO_FIELD(recent_events), TARVO_FIELD(deadlines_count)});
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
  std::optional<bool> restricted;

  static constexpr auto Fields() {
    using T = CreateCaseInput;
    return std::tuple{TARVO_FIELD(case_number), TARVO_FIELD(title),     TARVO_FIELD(case_type),
                      TARVO_FIELD(court),       TARVO_FIELD(court_ref), TARVO_FIELD(status),
                      TARVO_FIELD(calendar),    TARVO_FIELD(restricted)};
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
  // Set by the case's responsible lawyer, an owner or a partner.
  std::optional<bool> restricted;

  static constexpr auto Fields() {
    using T = UpdateCaseInput;
    return std::tuple{TARVO_FIELD(case_number), TARVO_FIELD(title),     TARVO_FIELD(case_type),
                      TARVO_FIELD(court),       TARVO_FIELD(court_ref), TARVO_FIELD(status),
                      TARVO_FIELD(calendar),    TARVO_FIELD(restricted)};
  }
};

}  // namespace models
