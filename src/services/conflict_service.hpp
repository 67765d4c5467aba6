#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "db/db.hpp"
#include "models/conflict_check.hpp"

namespace services {

// One name to check and the side it is to stand on.
struct ConflictName {
  std::string name;
  models::PartySide side = models::PartySide::kClient;
};

// The conflict check: every name against every party of the firm's files, by trigram
// similarity of the folded names (tarvo.fold_name), and the record of each check.
class ConflictService {
 public:
  explicit ConflictService(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

  using Ctx = core::RequestContext;

  // At most this many hits per name, exact matches first.
  static constexpr int kHitsPerName = 20;

  // Runs and stores the check. A case_id that the tenant does not have, or that the user may
  // not see, is db::NoRowsError (kNotFound); its own parties are never hits.
  core::Result<models::ConflictCheck> Check(const Ctx& ctx, const core::Uuid& tenant,
                                            const core::Uuid& user,
                                            const std::optional<core::Uuid>& case_id,
                                            const std::vector<ConflictName>& names);
  // The stored checks, newest first, at most limit; only those of case_id when given. Hits on
  // walled cases are shown as the user may see them now; checks for a case the user may not
  // see are left out.
  core::Result<std::vector<models::ConflictCheck>> List(const Ctx& ctx, const core::Uuid& tenant,
                                                        const core::Uuid& user,
                                                        const std::optional<core::Uuid>& case_id,
                                                        int limit);

 private:
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace services
