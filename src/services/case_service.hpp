#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/tenant_lookup.hpp"
#include "db/db.hpp"
#include "models/case.hpp"
#include "services/audit_service.hpp"

namespace services {

// The query of the case list; empty texts mean no filter.
struct CaseFilter {
  std::string status;
  std::string type;        // compared with case_type
  std::string search;      // matched against title and case_number, "%" and "_" act as wildcards
  std::int64_t limit = 0;  // <= 0 gives 20, above 100 gives 100
  std::int64_t offset = 0;
};

struct CaseList {
  std::vector<models::Case> cases;
  std::int64_t total = 0;  // matching cases, whatever the page
};

// The cases of a tenant; every statement is scoped by the tenant id. No transaction spans
// an operation: the change (which answers the stored row), its event and the audit entry
// stand alone.
class CaseService {
 public:
  CaseService(std::shared_ptr<db::Pool> pool, std::shared_ptr<AuditService> audit)
      : pool_(std::move(pool)), audit_(std::move(audit)) {}

  using Ctx = core::RequestContext;

  // A pending membership is read in the same round trip as the cases (kForbidden when the
  // user is not a member); without one, the tenant was confirmed before.
  core::Result<CaseList> List(const Ctx& ctx, const core::Uuid& tenant, CaseFilter filter,
                              const std::optional<core::MembershipToConfirm>& pending);
  // nullopt when the case does not exist in the tenant.
  core::Result<std::optional<models::CaseDetail>> GetByID(const Ctx& ctx, const core::Uuid& tenant,
                                                          const core::Uuid& id);
  core::Result<models::Case> Create(const Ctx& ctx, const core::Uuid& tenant,
                                    const core::Uuid& user, models::CreateCaseInput input);
  // nullopt when the case does not exist in the tenant; kForbidden when `restricted` changes
  // and the caller is neither the case's responsible lawyer, an owner nor a partner.
  core::Result<std::optional<models::Case>> Update(const Ctx& ctx, const core::Uuid& tenant,
                                                   const core::Uuid& id, const core::Uuid& user,
                                                   const models::UpdateCaseInput& input);
  // Archives the case; db::NoRowsError (kNotFound) when it does not exist in the tenant or is
  // archived.
  core::Status Delete(const Ctx& ctx, const core::Uuid& tenant, const core::Uuid& id,
                      const core::Uuid& user);
  // The case's own row alone; nullopt when it does not exist in the tenant or is walled
  // off from the caller.
  core::Result<std::optional<models::Case>> Fetch(const Ctx& ctx, const core::Uuid& tenant,
                                                  const core::Uuid& id);

 private:
  // kForbidden unless the caller may put up or take down the case's wall.
  core::Status MayRestrict(const Ctx& ctx, const core::Uuid& id, const core::Uuid& user);

  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<AuditService> audit_;
};

}  // namespace services
