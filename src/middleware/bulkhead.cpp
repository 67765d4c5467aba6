#include "middleware/bulkhead.hpp"

#include "core/log.hpp"

namespace middleware {
namespace {

const char* Reason(Bulkhead::Full full) {
  switch (full) {
    case Bulkhead::Full::kTenant:
      return "tenant";
    case Bulkhead::Full::kUser:
      return "user";
    case Bulkhead::Full::kClass:
      break;
  }
  return "class";
}

}  // namespace

Bulkhead::Slot::~Slot() {
  if (owner_ != nullptr) owner_->Leave(tenant_, user_);
}

Bulkhead::Slot& Bulkhead::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    if (owner_ != nullptr) owner_->Leave(tenant_, user_);
    owner_ = std::exchange(o.owner_, nullptr);
    tenant_ = o.tenant_;
    user_ = o.user_;
  }
  return *this;
}

std::expected<Bulkhead::Slot, Bulkhead::Full> Bulkhead::Enter(
    const std::optional<core::Uuid>& tenant, const std::optional<core::Uuid>& user) {
  std::lock_guard lock(mu_);
  if (in_flight_.load(std::memory_order_relaxed) >= limit_) {
    return std::unexpected(Full::kClass);
  }
  if (tenant) {
    auto it = tenants_.find(*tenant);
    if (it != tenants_.end() && it->second >= TenantShare(limit_)) {
      return std::unexpected(Full::kTenant);
    }
  }
  if (user) {
    auto it = users_.find(*user);
    if (it != users_.end() && it->second >= UserShare(limit_)) {
      return std::unexpected(Full::kUser);
    }
  }
  in_flight_.fetch_add(1, std::memory_order_relaxed);
  if (tenant) ++tenants_[*tenant];
  if (user) ++users_[*user];
  return Slot(this, tenant, user);
}

void Bulkhead::Leave(const std::optional<core::Uuid>& tenant,
                     const std::optional<core::Uuid>& user) {
  std::lock_guard lock(mu_);
  in_flight_.fetch_sub(1, std::memory_order_relaxed);
  for (auto [map, key] : {std::pair{&tenants_, &tenant}, std::pair{&users_, &user}}) {
    if (!*key) continue;
    auto it = map->find(**key);
    if (it != map->end() && --it->second <= 0) map->erase(it);
  }
}

http::Handler Bulkhead::Wrap(http::Handler next) {
  return [self = shared_from_this(), next = std::move(next)](http::Request& r,
                                                             http::ResponseWriter& w) {
    // Tenant resolution ran before: the resolved tenant, else the one asked for on a route
    // that confirms the membership itself (its requests then count against the tenant they
    // name, never against another's share).
    const auto& tenant = r.ctx.tenant_id ? r.ctx.tenant_id : r.ctx.unconfirmed_tenant_id;
    auto slot = self->Enter(tenant, r.ctx.user_id);
    if (!slot) {
      core::log::Warn("bulkhead full",
                      {{"class", self->name_}, {"share", Reason(slot.error())}, {"path", r.path}});
      w.Header().Set("Content-Type", "application/json");
      w.Header().Set("Retry-After", std::to_string(kRetryAfterSeconds));
      w.WriteHeader(503);
      w.Write("{\"error\":\"too many requests in flight, try again later\"}\n");
      return;
    }
    next(r, w);
  };
}

Bulkheads Bulkheads::FromConfig(const core::Config& config) {
  return {std::make_shared<Bulkhead>("ai", config.bulkhead_ai),
          std::make_shared<Bulkhead>("caldav", config.bulkhead_caldav),
          std::make_shared<Bulkhead>("storage", config.bulkhead_storage)};
}

}  // namespace middleware
