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
#include "services/deadline_calculator.hpp"
#include "services/notification_service.hpp"
#include "services/settings.hpp"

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

// The proof of a completion; every member optional unless the firm requires proof.
struct CompleteDeadlineInput {
  std::optional<models::CompletionMethod> method;
  std::optional<std::string> reference;
  std::optional<core::Timestamp> sent_at;

  static constexpr auto Fields() {
    using T = CompleteDeadlineInput;
    return std::tuple{TARVO_FIELD(method), TARVO_FIELD(reference), TARVO_FIELD(sent_at)};
  }
};

// The pre-deadline a deadline gets in a firm with settings: the firm's days for its rule,
// else the rule's own, else (no rule) the firm's default for manual deadlines; none when
// the one that applies is null.
std::optional<PreDeadlineRule> PreDeadlineOf(const DeadlineControlSettings& settings,
                                             const std::optional<core::Uuid>& rule_id,
                                             std::optional<int> rule_days, bool rule_working);

// The longest reason a strike takes, in characters.
inline constexpr std::size_t kMaxStrikeReasonLength = 2000;

// The local date of the default clock: what "already past" is measured against.
Date Today();

// Deadlines of a tenant's cases; every statement is scoped by the tenant id. A deadline is
// never removed: striking keeps it readable, and every change of its due date, status,
// pre-deadline or check is kept in its history.
class DeadlineService {
 public:
  DeadlineService(std::shared_ptr<db::Pool> pool, std::shared_ptr<AuditService> audit,
                  std::shared_ptr<DeadlineCalculator> calculator,
                  std::shared_ptr<NotificationService> notifications)
      : pool_(std::move(pool)),
        audit_(std::move(audit)),
        calculator_(std::move(calculator)),
        notifications_(std::move(notifications)) {}

  // Without status every deadline that is not struck; with it those of that status.
  // Every read keeps the caller's wall (db::Viewer of ctx).
  core::Result<std::vector<models::Deadline>> ListAll(
      const core::RequestContext& ctx, const core::Uuid& tenant,
      std::optional<models::DeadlineStatus> status = std::nullopt);
  core::Result<std::vector<models::Deadline>> ListForCase(
      const core::RequestContext& ctx, const core::Uuid& tenant, const core::Uuid& case_id,
      std::optional<models::DeadlineStatus> status = std::nullopt);
  core::Result<std::optional<models::Deadline>> GetByID(const core::RequestContext& ctx,
                                                        const core::Uuid& tenant,
                                                        const core::Uuid& id);
  // The firm's deadline-control settings.
  core::Result<DeadlineControlSettings> ControlSettings(const core::Uuid& tenant);

  // Stores the deadline "pending" for input.case_id (which must be set), entered by the
  // context's user, with its pre-deadline computed unless the input gives warning_date. A
  // pre-deadline already past is flagged and notified to the case's responsible and lead lawyers
  // (the firm's owners when it has none) in the same transaction. An unknown case or rule (also
  // another tenant's case) gives "case not found" or "rule not found", kind kInvalid and
  // unwrapped.
  core::Result<models::CreatedDeadline> Create(const core::RequestContext& ctx,
                                               const core::Uuid& tenant,
                                               const models::CreateDeadlineInput& input);
  // Create for every input in one transaction: all are stored, or none. The error is that
  // of the first input that fails.
  core::Result<std::vector<models::CreatedDeadline>> CreateAll(
      const core::RequestContext& ctx, const core::Uuid& tenant,
      const std::vector<models::CreateDeadlineInput>& inputs);
  // An unknown rule_id gives "rule not found" as Create does; a status outside the closed
  // set is kInvalid; "completed" follows the rules of Complete (proof, not when struck). A new
  // due_date clears the check and recomputes the pre-deadline unless a user set it; a warning_date
  // given here is the user's from then on.
  core::Result<std::optional<models::Deadline>> Update(const core::RequestContext& ctx,
                                                       const core::Uuid& tenant,
                                                       const core::Uuid& id,
                                                       const UpdateDeadlineInput& input);
  // Completes with the proof given: kInvalid "completion needs method and reference" when
  // the firm requires proof and it lacks either; kConflict when the deadline is completed
  // (the first completion stays) or struck.
  core::Result<std::optional<models::Deadline>> Complete(const core::RequestContext& ctx,
                                                         const core::Uuid& tenant,
                                                         const core::Uuid& id,
                                                         const CompleteDeadlineInput& input = {});
  // The second check by the context's user: kForbidden when that user entered the deadline,
  // kConflict when it is struck. A deadline checked already keeps its first check.
  core::Result<std::optional<models::Deadline>> Check(const core::RequestContext& ctx,
                                                      const core::Uuid& tenant,
                                                      const core::Uuid& id);
  // Strikes the deadline off (status "struck", by whom, when, why); it stays readable.
  // Striking a struck deadline changes nothing. "deadline not found" (kNotFound) when the
  // tenant has no such deadline.
  core::Status Strike(const core::RequestContext& ctx, const core::Uuid& tenant,
                      const core::Uuid& id, const std::optional<std::string>& reason);
  // The deadline's changes, oldest first; none when the tenant has no such deadline.
  core::Result<std::optional<std::vector<models::DeadlineChange>>> History(
      const core::RequestContext& ctx, const core::Uuid& tenant, const core::Uuid& id);

 private:
  struct Control;
  core::Result<Control> LoadControl(db::Tx& tx, const core::Uuid& tenant, const core::Uuid& case_id,
                                    const std::optional<core::Uuid>& rule_id);
  // The pre-deadline of d under control, into d (none when no rule applies).
  void ComputePreDeadline(models::Deadline& d, const Control& control) const;
  core::Result<std::vector<models::CreatedDeadline>> Insert(
      const core::RequestContext& ctx, const core::Uuid& tenant,
      const std::vector<models::CreateDeadlineInput>& inputs);
  // Locks the row, lets change edit it (an error ends the transaction unchanged), writes
  // it with the history of what changed, and commits. None when the tenant has no such row.
  // change(d, control, tx) sees the pre-deadline and completion rules; change(d) needs none.
  template <class F>
  core::Result<std::optional<std::pair<models::Deadline, models::Deadline>>> Change(
      const core::RequestContext& ctx, const core::Uuid& tenant, const core::Uuid& id, F&& change);

  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<AuditService> audit_;
  std::shared_ptr<DeadlineCalculator> calculator_;
  std::shared_ptr<NotificationService> notifications_;
};

}  // namespace services
