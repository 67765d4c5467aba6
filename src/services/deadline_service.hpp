#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "db/db.hpp"
#include "models/deadline.hpp"
#include "services/audit_service.hpp"

namespace services {

// Optional members of a deadline update; absent or null leaves the column as it is.
struct UpdateDeadlineInput {
  std::optional<std::string> title;
  std::optional<std::string> description;
  core::json::Checked<core::Date> due_date;
  core::json::Checked<core::Date> warning_date;
  std::optional<std::string> notes;
  std::optional<std::string> status;
  std::optional<core::Uuid> rule_id;

  static constexpr auto Fields() {
    using T = UpdateDeadlineInput;
    return std::tuple{TARVO_FIELD(title),        TARVO_FIELD(description), TARVO_FIELD(due_date),
                      TARVO_FIELD(warning_date), TARVO_FIELD(notes),       TARVO_FIELD(status),
                      TARVO_FIELD(rule_id)};
  }
};

// Deadlines of a tenant's cases; every statement is scoped by the tenant id.
class DeadlineService {
 public:
  DeadlineService(std::shared_ptr<db::Pool> pool, std::shared_ptr<AuditService> audit)
      : pool_(std::move(pool)), audit_(std::move(audit)) {}

  core::Result<std::vector<models::Deadline>> ListAll(const core::Uuid& tenant);
  core::Result<std::vector<models::Deadline>> ListForCase(const core::Uuid& tenant,
                                                          const core::Uuid& case_id);
  core::Result<std::optional<models::Deadline>> GetByID(const core::Uuid& tenant,
                                                        const core::Uuid& id);
  // Stores the deadline "pending" for input.case_id (which must be set). An unknown case or
  // rule (also another tenant's case) gives "case not found" or "rule not found", kind
  // kInvalid and unwrapped.
  core::Result<models::Deadline> Create(const core::RequestContext& ctx, const core::Uuid& tenant,
                                        const models::CreateDeadlineInput& input);
  // Create for every input in one transaction: all are stored, or none. The error is that
  // of the first input that fails.
  core::Result<std::vector<models::Deadline>> CreateAll(
      const core::RequestContext& ctx, const core::Uuid& tenant,
      const std::vector<models::CreateDeadlineInput>& inputs);
  // An unknown rule_id gives "rule not found" as Create does.
  core::Result<std::optional<models::Deadline>> Update(const core::RequestContext& ctx,
                                                       const core::Uuid& tenant,
                                                       const core::Uuid& id,
                                                       const UpdateDeadlineInput& input);
  core::Result<std::optional<models::Deadline>> Complete(const core::RequestContext& ctx,
                                                         const core::Uuid& tenant,
                                                         const core::Uuid& id);
  // The error "deadline not found" (kNotFound) when nothing was removed.
  core::Status Delete(const core::RequestContext& ctx, const core::Uuid& tenant,
                      const core::Uuid& id);

 private:
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<AuditService> audit_;
};

}  // namespace services
