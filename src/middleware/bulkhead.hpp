#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/config.hpp"
#include "core/uuid.hpp"
#include "http/http.hpp"

namespace middleware {

// A bound on the requests in flight of one route class that waits on a slow peer (the AI
// routes, a manual calendar sync, storage transfers), so that a stalled peer holds at most
// that many handler threads and every other route keeps its own. Within the bound one tenant
// holds at most TenantShare slots and one user at most UserShare, so that one firm (or one
// account with many firms) cannot take the class from every other. Beyond any of them the
// answer is 503 {"error":"too many requests in flight, try again later"} with "Retry-After".
class Bulkhead : public std::enable_shared_from_this<Bulkhead> {
 public:
  static constexpr int kRetryAfterSeconds = 5;

  // Half the slots, and a quarter, each at least one.
  static constexpr int TenantShare(int limit) { return limit / 2 > 1 ? limit / 2 : 1; }
  static constexpr int UserShare(int limit) { return limit / 4 > 1 ? limit / 4 : 1; }

  // Why Enter refused.
  enum class Full { kClass, kTenant, kUser };

  // A slot held until destroyed.
  class Slot {
   public:
    Slot(Slot&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), tenant_(o.tenant_), user_(o.user_) {}
    Slot& operator=(Slot&& o) noexcept;
    ~Slot();

   private:
    friend class Bulkhead;
    Slot(Bulkhead* owner, std::optional<core::Uuid> tenant, std::optional<core::Uuid> user)
        : owner_(owner), tenant_(tenant), user_(user) {}
    Bulkhead* owner_;
    std::optional<core::Uuid> tenant_;
    std::optional<core::Uuid> user_;
  };

  Bulkhead(std::string name, int limit) : name_(std::move(name)), limit_(limit) {}

  // A slot for a request of the tenant and the user (each counted only when known), or why
  // there is none.
  std::expected<Slot, Full> Enter(const std::optional<core::Uuid>& tenant,
                                  const std::optional<core::Uuid>& user);

  // next behind the bound, keyed by the request context's user and tenant (the one asked
  // for while the route has still to confirm the membership); the handler keeps the
  // bulkhead alive.
  http::Handler Wrap(http::Handler next);

  const std::string& name() const { return name_; }
  int limit() const { return limit_; }
  int in_flight() const { return in_flight_.load(std::memory_order_relaxed); }

 private:
  void Leave(const std::optional<core::Uuid>& tenant, const std::optional<core::Uuid>& user);

  std::string name_;
  int limit_;
  std::atomic<int> in_flight_{0};
  std::mutex mu_;
  // Slots held per tenant and per user; keys leave with their last slot.
  std::unordered_map<core::Uuid, int> tenants_;
  std::unordered_map<core::Uuid, int> users_;
};

// One bulkhead per route class, sized by the BULKHEAD_* settings; routes of one class
// share it.
struct Bulkheads {
  std::shared_ptr<Bulkhead> ai;
  std::shared_ptr<Bulkhead> caldav;
  std::shared_ptr<Bulkhead> storage;

  static Bulkheads FromConfig(const core::Config& config);
};

}  // namespace middleware
