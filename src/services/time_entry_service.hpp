#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "db/db.hpp"
#include "models/time_entry.hpp"
#include "services/audit_service.hpp"

namespace services {

// Filters of the tenant-wide list; each applies only when set. from and to both include
// their day.
struct TimeEntryFilter {
  std::optional<core::Uuid> case_id;
  std::optional<core::Uuid> user_id;
  std::optional<core::Date> from;
  std::optional<core::Date> to;
  int limit = 0;
  std::int64_t offset = 0;
};

// Time entries of a tenant. An entry is priced when it is created: without a rate of its
// own it takes the rate in force on its date, the user's own before the tenant's.
class TimeEntryService {
 public:
  TimeEntryService(std::shared_ptr<db::Pool> pool, std::shared_ptr<AuditService> audit)
      : pool_(std::move(pool)), audit_(std::move(audit)) {}

  using Ctx = core::RequestContext;

  struct Page {
    std::vector<models::TimeEntry> entries;
    std::int64_t total = 0;
  };

  // Newest date first, then newest entry.
  core::Result<std::vector<models::TimeEntry>> ListForCase(const Ctx& ctx, const core::Uuid& tenant,
                                                           const core::Uuid& case_id);
  // One page (limit bounded to 1..100, 20 when not positive) and the count of all matches.
  core::Result<Page> List(const Ctx& ctx, const core::Uuid& tenant, TimeEntryFilter filter);
  core::Result<std::optional<models::TimeEntry>> GetByID(const Ctx& ctx, const core::Uuid& tenant,
                                                         const core::Uuid& id);
  // input.case_id must be set; a case the tenant does not have gives "case not found".
  core::Result<models::TimeEntry> Create(const Ctx& ctx, const core::Uuid& tenant,
                                         const core::Uuid& user,
                                         const models::CreateTimeEntryInput& input);
  // Refusals: "time entry not found" (kNotFound), "cannot update a billed time entry"
  // (kInvalid). The billed check is part of the write, so an entry billed meanwhile stays as
  // it was billed.
  core::Result<models::TimeEntry> Update(const Ctx& ctx, const core::Uuid& tenant,
                                         const core::Uuid& id,
                                         const models::UpdateTimeEntryInput& input);
  // Refusals as Update: "time entry not found", "cannot delete a billed time entry".
  core::Status Delete(const Ctx& ctx, const core::Uuid& tenant, const core::Uuid& id);
  // Groups by "user", "month" (YYYY-MM) or else by case, in ascending key order; from and to
  // bound the dates when set.
  core::Result<std::vector<models::TimeEntrySummary>> Summary(const Ctx& ctx,
                                                              const core::Uuid& tenant,
                                                              std::string_view group_by,
                                                              std::optional<core::Date> from,
                                                              std::optional<core::Date> to);

 private:
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<AuditService> audit_;
};

}  // namespace services
