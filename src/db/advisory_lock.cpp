#include "db/advisory_lock.hpp"

#include <chrono>

#include "core/cancel.hpp"
#include "core/log.hpp"

namespace db {
namespace {

constexpr std::string_view kTryLock = "SELECT pg_try_advisory_lock(hashtextextended($1, 0))";
constexpr std::string_view kUnlock = "SELECT pg_advisory_unlock(hashtextextended($1, 0))";
constexpr auto kReleaseBound = std::chrono::seconds(5);

}  // namespace

core::Result<std::optional<AdvisoryLock>> AdvisoryLock::TryAcquire(Conn conn, std::string key) {
  auto rows = conn.Query(kTryLock, key);
  if (!rows) return core::Fail(rows.error().Wrap("taking advisory lock " + key));
  if (rows->size() != 1 || rows->Text(0, 0) != "t") return std::optional<AdvisoryLock>();
  return std::optional<AdvisoryLock>(AdvisoryLock(std::move(conn), std::move(key)));
}

core::Result<std::optional<AdvisoryLock>> AdvisoryLock::TryAcquire(Pool& pool, std::string key) {
  auto conn = pool.Acquire();
  if (!conn) return core::Fail(conn.error().Wrap("taking advisory lock " + key));
  return TryAcquire(std::move(*conn), std::move(key));
}

core::Result<std::optional<AdvisoryLock>> AdvisoryLock::TryAcquireTenant(Pool& pool,
                                                                         std::string_view job,
                                                                         const core::Uuid& tenant) {
  return TryAcquire(pool, std::string(job) + "/" + tenant.ToString());
}

AdvisoryLock::AdvisoryLock(AdvisoryLock&& other) noexcept
    : conn_(std::move(other.conn_)),
      key_(std::move(other.key_)),
      held_(std::exchange(other.held_, false)) {}

AdvisoryLock& AdvisoryLock::operator=(AdvisoryLock&& other) noexcept {
  if (this != &other) {
    (void)Release();
    conn_ = std::move(other.conn_);
    key_ = std::move(other.key_);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

AdvisoryLock::~AdvisoryLock() {
  if (auto done = Release(); !done) {
    core::log::Error("releasing advisory lock", {{"key", key_}, {"error", done.error()}});
  }
}

core::Status AdvisoryLock::Release() {
  if (!held_) return {};
  held_ = false;
  core::Cancel bound{{}, std::chrono::steady_clock::now() + kReleaseBound};
  core::ScopedCancel scope(bound);
  auto rows = conn_.Query(kUnlock, key_);
  Conn done = std::move(conn_);  // back to the pool (or discarded when broken)
  if (!rows) return core::Fail(rows.error().Wrap("releasing advisory lock " + key_));
  if (rows->size() != 1 || rows->Text(0, 0) != "t") {
    return core::Fail(core::ErrorKind::kInternal, "advisory lock " + key_ + " was not held");
  }
  return {};
}

}  // namespace db
