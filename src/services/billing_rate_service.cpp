#include "services/billing_rate_service.hpp"

#include "db/record.hpp"
#include "services/tenant_lock.hpp"

namespace services {
namespace {

using core::ErrorKind;
using models::BillingRate;

const db::Query kListRates{"list_billing_rates",
                           db::Select<BillingRate>("FROM billing_rates WHERE tenant_id = $1 "
                                                   "ORDER BY valid_from DESC, user_id NULLS LAST")};
const db::Query kIsMember{"billing_rate_user_is_member",
                          "SELECT 1 FROM user_tenants WHERE tenant_id = $1 AND user_id = $2"};
const db::Query kCloseOpenRate{
    "close_billing_rate",
    "UPDATE billing_rates SET valid_to = $3 WHERE tenant_id = $1 AND "
    "(($2::uuid IS NULL AND user_id IS NULL) OR user_id = $2) AND valid_to IS NULL AND "
    "valid_from < $3"};
const db::Query kInsertRate{"insert_billing_rate", db::InsertInto<BillingRate>("billing_rates") +
                                                       db::Returning<BillingRate>()};

}  // namespace

core::Result<std::vector<BillingRate>> BillingRateService::List(const core::RequestContext&,
                                                                const core::Uuid& tenant) {
  auto list = db::QueryAll<BillingRate>(*pool_, kListRates, tenant);
  if (!list) return core::Fail(list.error().Wrap("list billing rates"));
  return list;
}

core::Result<BillingRate> BillingRateService::Upsert(const core::RequestContext& ctx,
                                                     const core::Uuid& tenant,
                                                     const models::UpsertBillingRateInput& input) {
  if (!input.valid_from.value) return core::Fail(ErrorKind::kInvalid, "valid_from is required");
  if (input.user_id) {
    auto member = db::Run(*pool_, kIsMember, tenant, *input.user_id);
    if (!member) return core::Fail(member.error().Wrap("upsert billing rate"));
    if (member->size() == 0) {
      return core::Fail(ErrorKind::kInvalid, "user is not a member of this tenant");
    }
  }
  BillingRate rate;
  rate.id = core::Uuid::NewV4();
  rate.tenant_id = tenant;
  rate.user_id = input.user_id;
  rate.rate = input.rate;
  rate.currency = input.currency.empty() ? std::string("EUR") : input.currency;
  rate.valid_from = *input.valid_from.value;
  rate.valid_to = input.valid_to.value;
  rate.created_at = db::Now();

  auto tx = pool_->Begin();
  if (!tx) return core::Fail(tx.error().Wrap("upsert billing rate"));
  if (auto locked = LockTenant(*tx, "rate history", tenant); !locked) {
    return core::Fail(locked.error().Wrap("upsert billing rate"));
  }
  if (auto closed = db::Run(*tx, kCloseOpenRate, tenant, input.user_id, rate.valid_from); !closed) {
    return core::Fail(closed.error().Wrap("close existing rate"));
  }
  auto stored = db::QueryOne<BillingRate>(*tx, kInsertRate, db::FieldParams(rate));
  if (!stored) return core::Fail(stored.error().Wrap("upsert billing rate"));
  if (!*stored) return core::Fail(db::RowVanishedError("upsert billing rate"));
  if (auto done = tx->Commit(); !done) return core::Fail(done.error().Wrap("upsert billing rate"));
  audit_->Log(ctx, "create", "billing_rate", rate.id, std::nullopt, AuditValue(**stored));
  return std::move(**stored);
}

}  // namespace services
