#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "db/db.hpp"
#include "models/case_assignment.hpp"

namespace services {

// Who works on a case. Assignments carry no tenant of their own, so every statement reaches
// them through a case of the request's tenant. No audit entries, no case events.
class CaseAssignmentService {
 public:
  explicit CaseAssignmentService(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

  using Ctx = core::RequestContext;

  // Oldest first; empty for a case of another tenant or no case at all.
  core::Result<std::vector<models::CaseAssignment>> ListByCase(const Ctx& ctx,
                                                               const core::Uuid& tenant,
                                                               const core::Uuid& case_id);
  // Assigns a member of the tenant, or changes the role of the existing assignment (which
  // keeps its id and assigned_at). Refusals: "user is not a member of this tenant" (kInvalid),
  // "case not found" (kNotFound); else a wrapped database error.
  core::Result<models::CaseAssignment> Assign(const Ctx& ctx, const core::Uuid& tenant,
                                              const core::Uuid& case_id, const core::Uuid& user,
                                              std::string_view role);
  // The error "assignment not found" (kNotFound) when nothing was removed.
  core::Status Unassign(const Ctx& ctx, const core::Uuid& tenant, const core::Uuid& case_id,
                        const core::Uuid& user);

 private:
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace services
