#pragma once

#include <string>

#include "core/json.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace models {

// A member working on a case with a role there ("lead", "team", "viewer"). The row has no
// tenant of its own: it belongs to the tenant of its case.
struct CaseAssignment {
  core::Uuid id;
  core::Uuid case_id;
  core::Uuid user_id;
  std::string role;
  core::Timestamp assigned_at;

  static constexpr auto Fields() {
    using core::json::F;
    return std::tuple{F("id", &CaseAssignment::id), F("case_id", &CaseAssignment::case_id),
                      F("user_id", &CaseAssignment::user_id), F("role", &CaseAssignment::role),
                      F("assigned_at", &CaseAssignment::assigned_at)};
  }
};

}  // namespace models
