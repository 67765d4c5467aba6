#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "db/db.hpp"
#include "models/party.hpp"
#include "services/audit_service.hpp"

namespace services {

// The parties of a tenant's cases; every statement is scoped by the tenant id.
class PartyService {
 public:
  PartyService(std::shared_ptr<db::Pool> pool, std::shared_ptr<AuditService> audit)
      : pool_(std::move(pool)), audit_(std::move(audit)) {}

  using Ctx = core::RequestContext;

  // Ordered by name; empty for a case that does not exist in the tenant.
  core::Result<std::vector<models::Party>> ListByCase(const Ctx& ctx, const core::Uuid& tenant,
                                                      const core::Uuid& case_id);
  // db::NoRowsError (kind kNotFound) when the case does not exist in the tenant; every later
  // failure has another kind.
  core::Result<models::Party> Create(const Ctx& ctx, const core::Uuid& tenant,
                                     const core::Uuid& case_id, const core::Uuid& user,
                                     const models::CreatePartyInput& input);
  // nullopt when the party does not exist in the tenant.
  core::Result<std::optional<models::Party>> Update(const Ctx& ctx, const core::Uuid& tenant,
                                                    const core::Uuid& id,
                                                    const models::UpdatePartyInput& input);
  // db::NoRowsError (kNotFound) when no party was removed.
  core::Status Delete(const Ctx& ctx, const core::Uuid& tenant, const core::Uuid& id);

 private:
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<AuditService> audit_;
};

}  // namespace services
