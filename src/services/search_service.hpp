#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "db/db.hpp"
#include "models/conflict_check.hpp"

namespace services {

// Search across a firm's files: German full text (stemmed) over cases, parties, notes,
// deadlines, documents and appointments, and trigram matching of case numbers and of party
// names folded as the conflict check folds them. Walled cases and what belongs to them are
// left out for users who may not see them.
class SearchService {
 public:
  explicit SearchService(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

  using Ctx = core::RequestContext;

  // The kinds of thing searched, as named in the types parameter.
  static const std::vector<std::string>& Types();

  // The best limit hits over the given types (each one of Types()), best first.
  core::Result<std::vector<models::SearchHit>> Search(const Ctx& ctx, const core::Uuid& tenant,
                                                      const core::Uuid& user,
                                                      const std::string& query,
                                                      const std::vector<std::string>& types,
                                                      int limit);

 private:
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace services
