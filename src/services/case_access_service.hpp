#pragma once

#include <memory>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/uuid.hpp"
#include "db/db.hpp"

namespace services {

// The things of a case that a write may name, by which the case they belong to is found.
enum class CaseThing {
  kCase,
  kParty,
  kDeadline,
  kAppointment,
  kNote,
  kDocument,
  kTimeEntry,
  kEvent
};

// Assignment-enforced editing: with the tenant setting access.assigned_editing on, a write to
// a case or to what belongs to it needs edit_all_cases, or edit_assigned_case and an
// assignment to that case. Off, nothing is refused.
class CaseAccessService {
 public:
  explicit CaseAccessService(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

  // kForbidden "not assigned to this case" when the tenant enforces assignments and the caller
  // (who lacks edit_all_cases; edit_assigned says whether it has edit_assigned_case) may not
  // change the case of the thing. A thing that does not exist for the caller (unknown,
  // another firm's, walled) passes: the write itself answers it as missing.
  core::Status CheckEdit(const core::RequestContext& ctx, const core::Uuid& tenant, CaseThing thing,
                         const core::Uuid& id, bool edit_assigned);

 private:
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace services
