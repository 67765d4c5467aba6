#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "db/db.hpp"

namespace services {

// Follows the version of the reference data (holidays, complete calendar years, proceeding
// types, rule trees) that the database advances on every change to them, and drops the
// caches built from that data when it moves. Every instance over the database checks it
// on its own, so a change made through any of them, or by hand, reaches all.
class ReferenceDataVersion {
 public:
  using Source = std::function<core::Result<std::int64_t>()>;

  explicit ReferenceDataVersion(std::shared_ptr<db::Pool> pool);
  explicit ReferenceDataVersion(Source source);

  // A cache to drop; only for adding before the first Check.
  void OnChange(std::function<void()> drop);

  // Reads the version once. The caches are dropped when it differs from the last one seen,
  // on the first read (caches filled before it follow no known version) and when it cannot
  // be read (a change may go unseen meanwhile).
  core::Status Check();

 private:
  Source source_;
  std::mutex mu_;  // one check at a time
  std::optional<std::int64_t> seen_;
  std::vector<std::function<void()>> drops_;
};

}  // namespace services
