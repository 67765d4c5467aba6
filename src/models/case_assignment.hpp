#pragma once

#include <string>

#include "core/json.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace models {

// A member working on a case with a role there ("responsible", "lead", "team", "viewer"). The row has no
// tenant of its own: it belongs to the tenant of its case.
struct CaseAssignment {
  core::Uuid id;
  core::Uuid case_id;
  core::Uuid user_id;
  std::string role;
  core::Timestamp assigned_at;

  static constexpr auto Fields() {
    using T = CaseAssignment;
    return std::tuple{TARVO_FIELD(id), TARVO_FIELD(case_id), TARVO_FIELD(user_id),
                      TARVO_FIELD(role), TARVO_FIELD(assigned_at)};
  }
};

}  // namespace models
