#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "db/db.hpp"

namespace db {

// A PostgreSQL session advisory lock held on one leased connection until Release or
// destruction, so that of several instances over one database only one runs a round for
// the same key (a job, or a job and a tenant) at a time.
class AdvisoryLock {
 public:
  // The lock when this session got it; nullopt when another session holds it. The key is
  // hashed to the 64-bit lock id by the database.
  static core::Result<std::optional<AdvisoryLock>> TryAcquire(Conn conn, std::string key);
  static core::Result<std::optional<AdvisoryLock>> TryAcquire(Pool& pool, std::string key);
  // The lock of one tenant's round of a job.
  static core::Result<std::optional<AdvisoryLock>> TryAcquireTenant(Pool& pool,
                                                                    std::string_view job,
                                                                    const core::Uuid& tenant);

  AdvisoryLock(AdvisoryLock&& other) noexcept;
  AdvisoryLock& operator=(AdvisoryLock&& other) noexcept;
  ~AdvisoryLock();

  // The session that holds the lock, for the round's own statements.
  Conn& conn() { return conn_; }
  const std::string& key() const { return key_; }
  // Unlocks and returns the connection to the pool. Runs under a short bound of its own, so
  // that a round that ran out of time still lets go.
  core::Status Release();

 private:
  AdvisoryLock(Conn conn, std::string key) : conn_(std::move(conn)), key_(std::move(key)) {}
  Conn conn_;
  std::string key_;
  bool held_ = true;
};

}  // namespace db
