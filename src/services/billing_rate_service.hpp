#pragma once

#include <memory>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "db/db.hpp"
#include "models/billing_rate.hpp"
#include "services/audit_service.hpp"

namespace services {

// The history of a tenant's hourly rates, general and per user.
class BillingRateService {
 public:
  BillingRateService(std::shared_ptr<db::Pool> pool, std::shared_ptr<AuditService> audit)
      : pool_(std::move(pool)), audit_(std::move(audit)) {}

  // Newest valid_from first; of one day, users' rates before the general rate.
  core::Result<std::vector<models::BillingRate>> List(const core::RequestContext& ctx,
                                                      const core::Uuid& tenant);
  // Stores a new rate and ends the open rate of the same kind (the same user, or the general
  // rate) on the new rate's first day, when that one started earlier. Both happen in one
  // transaction under the tenant's rate lock, so that two entries of one kind never leave
  // two open rates. A user_id that is not a member of the tenant gives "user is not a member
  // of this tenant" (kInvalid).
  core::Result<models::BillingRate> Upsert(const core::RequestContext& ctx,
                                           const core::Uuid& tenant,
                                           const models::UpsertBillingRateInput& input);

 private:
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<AuditService> audit_;
};

}  // namespace services
