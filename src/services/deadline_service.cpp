#include "services/deadline_service.hpp"

#include "core/context.hpp"
#include "db/record.hpp"
#include "services/references.hpp"
#include "services/versions.hpp"

namespace services {
namespace {

using core::ErrorKind;
using models::Deadline;

const db::Query kListAll{
    "list_all_deadlines",
    db::Select<Deadline>("FROM deadlines WHERE tenant_id = $1 ORDER BY due_date ASC")};
const db::Query kListForCase{"list_case_deadlines",
                             db::Select<Deadline>("FROM deadlines WHERE tenant_id = $1 AND "
                                                  "case_id = $2 ORDER BY due_date ASC")};
const db::Query kGetByID{"get_deadline",
                         db::Select<Deadline>("FROM deadlines WHERE tenant_id = $1 AND id = $2")};
const db::Query kInsert{"insert_deadline",
                        db::InsertInto<Deadline>("deadlines") + db::Returning<Deadline>()};
const db::Query kUpdate{
    "update_deadline",
    "UPDATE deadlines SET title = COALESCE($1, title), description = COALESCE($2, description), "
    "due_date = COALESCE($3, due_date), warning_date = COALESCE($4, warning_date), "
    "notes = COALESCE($5, notes), status = COALESCE($6, status), "
    "rule_id = COALESCE($7, rule_id), updated_at = $8 "
    "WHERE id = $9 AND tenant_id = $10 "
    "AND ($11::timestamptz[] IS NULL OR updated_at = ANY($11::timestamptz[]))" +
        db::Returning<Deadline>()};
const db::Query kComplete{"complete_deadline",
                          "UPDATE deadlines SET status = 'completed', completed_at = $1, "
                          "updated_at = $1 WHERE id = $2 AND tenant_id = $3 "
                          "AND ($4::timestamptz[] IS NULL OR updated_at = ANY($4::timestamptz[]))" +
                              db::Returning<Deadline>()};
// Runs on the pool without any tie to the request, so a client that hangs up does not
// cancel it.
const db::Query kDelete{"delete_deadline",
                        "DELETE FROM deadlines WHERE id = $1 AND tenant_id = $2 AND "
                        "($3::timestamptz[] IS NULL OR updated_at = ANY($3::timestamptz[]))"};

// What input lacks that every stored deadline has (the handlers refuse it before): a case
// and a due date.
std::optional<core::Error> MissingError(const models::CreateDeadlineInput& input) {
  if (!input.case_id) return core::Error(ErrorKind::kInvalid, "creating deadline: missing case id");
  if (!input.due_date.value) {
    return core::Error(ErrorKind::kInvalid, "creating deadline: missing due date");
  }
  return std::nullopt;
}

// The row to store for input (MissingError gives none): "pending", source "manual" unless given.
Deadline NewDeadline(const core::Uuid& tenant, const models::CreateDeadlineInput& input,
                     const core::Timestamp& now) {
  Deadline d;
  d.id = core::Uuid::NewV4();
  d.tenant_id = tenant;
  d.case_id = *input.case_id;
  d.title = input.title;
  d.description = input.description;
  d.due_date = *input.due_date.value;
  d.original_due_date = input.original_due_date;
  d.warning_date = input.warning_date.value;
  d.source = input.source.empty() ? std::string("manual") : input.source;
  d.rule_id = input.rule_id;
  d.status = "pending";
  d.notes = input.notes;
  d.created_at = now;
  d.updated_at = now;
  return d;
}

// A failed insert of d: the reference that does not exist, or the cause.
core::Error InsertError(db::Pool& pool, const Deadline& d, const core::Error& cause) {
  return db::ReferenceError(pool, cause, "creating deadline",
                            {refs::Case(d.tenant_id, d.case_id), refs::Rule(d.rule_id)});
}

std::optional<std::string> StatusValue(std::string_view status) {
  return AuditValue(core::json::Object{{"status", status}});
}

}  // namespace

core::Result<std::vector<Deadline>> DeadlineService::ListAll(const core::Uuid& tenant) {
  auto list = db::QueryAll<Deadline>(*pool_, kListAll, tenant);
  if (!list) return core::Fail(list.error().Wrap("listing all deadlines"));
  return list;
}

core::Result<std::vector<Deadline>> DeadlineService::ListForCase(const core::Uuid& tenant,
                                                                 const core::Uuid& case_id) {
  auto list = db::QueryAll<Deadline>(*pool_, kListForCase, tenant, case_id);
  if (!list) return core::Fail(list.error().Wrap("listing deadlines for case"));
  return list;
}

core::Result<std::optional<Deadline>> DeadlineService::GetByID(const core::Uuid& tenant,
                                                               const core::Uuid& id) {
  auto row = db::QueryOne<Deadline>(*pool_, kGetByID, tenant, id);
  if (!row) return core::Fail(row.error().Wrap("getting deadline"));
  return row;
}

core::Result<Deadline> DeadlineService::Create(const core::RequestContext& ctx,
                                               const core::Uuid& tenant,
                                               const models::CreateDeadlineInput& input) {
  if (auto missing = MissingError(input)) return core::Fail(std::move(*missing));
  const Deadline d = NewDeadline(tenant, input, db::Now());
  auto stored = db::QueryOne<Deadline>(*pool_, kInsert, db::FieldParams(d));
  if (!stored) return core::Fail(InsertError(*pool_, d, stored.error()));
  if (!*stored) return core::Fail(ErrorKind::kDatabase, "creating deadline: no row returned");
  audit_->LogFor(tenant, ctx, "create", "deadline", d.id, std::nullopt, AuditValue(**stored));
  return std::move(**stored);
}

core::Result<std::vector<Deadline>> DeadlineService::CreateAll(
    const core::RequestContext& ctx, const core::Uuid& tenant,
    const std::vector<models::CreateDeadlineInput>& inputs) {
  for (const auto& input : inputs) {
    if (auto missing = MissingError(input)) return core::Fail(std::move(*missing));
  }
  auto tx = pool_->Begin();
  if (!tx) return core::Fail(tx.error().Wrap("creating deadlines"));
  const core::Timestamp now = db::Now();
  std::vector<Deadline> stored;
  stored.reserve(inputs.size());
  for (const auto& input : inputs) {
    const Deadline d = NewDeadline(tenant, input, now);
    auto row = db::QueryOne<Deadline>(*tx, kInsert, db::FieldParams(d));
    if (!row || !*row) {
      core::Error cause = row ? core::Error(ErrorKind::kDatabase, "no row returned") : row.error();
      // Rolled back first: the check of the references runs on another connection.
      static_cast<void>(tx->Rollback());
      return core::Fail(InsertError(*pool_, d, cause));
    }
    stored.push_back(std::move(**row));
  }
  if (auto done = tx->Commit(); !done) return core::Fail(done.error().Wrap("creating deadlines"));
  // Entries only for what the commit kept.
  for (const auto& d : stored) {
    audit_->LogFor(tenant, ctx, "create", "deadline", d.id, std::nullopt, AuditValue(d));
  }
  return stored;
}

core::Result<std::optional<Deadline>> DeadlineService::Update(const core::RequestContext& ctx,
                                                              const core::Uuid& tenant,
                                                              const core::Uuid& id,
                                                              const UpdateDeadlineInput& input) {
  auto before = GetByID(tenant, id);
  if (!before || !*before) return before;
  auto stored = db::QueryOne<Deadline>(
      *pool_, kUpdate, input.title, input.description, input.due_date, input.warning_date,
      input.notes, input.status, input.rule_id, db::Now(), id, tenant, VersionsParam(ctx));
  if (!stored) {
    return core::Fail(db::ReferenceError(*pool_, stored.error(), "updating deadline",
                                         {refs::Rule(input.rule_id)}));
  }
  if (!*stored && Conditional(ctx)) return VersionMismatch("updating deadline");
  // Deleted between the read and the update: a failure, not "not found".
  if (!*stored) return core::Fail(ErrorKind::kDatabase, "updating deadline: no row returned");
  audit_->LogFor(tenant, ctx, "update", "deadline", id, AuditValue(**before), AuditValue(**stored));
  return stored;
}

core::Result<std::optional<Deadline>> DeadlineService::Complete(const core::RequestContext& ctx,
                                                                const core::Uuid& tenant,
                                                                const core::Uuid& id) {
  auto stored =
      db::QueryOne<Deadline>(*pool_, kComplete, db::Now(), id, tenant, VersionsParam(ctx));
  if (!stored) return core::Fail(stored.error().Wrap("completing deadline"));
  if (!*stored && Conditional(ctx)) return VersionMismatch("completing deadline");
  if (!*stored) return stored;
  // The entry states the transition itself, whatever the status was before.
  audit_->LogFor(tenant, ctx, "update", "deadline", id, StatusValue("pending"),
                 StatusValue("completed"));
  return stored;
}

core::Status DeadlineService::Delete(const core::RequestContext& ctx, const core::Uuid& tenant,
                                     const core::Uuid& id) {
  auto rows = db::Run(*pool_, kDelete, id, tenant, VersionsParam(ctx));
  if (!rows) return core::Fail(rows.error().Wrap("deleting deadline"));
  if (rows->Affected() == 0 && Conditional(ctx)) return VersionMismatch("deleting deadline");
  if (rows->Affected() == 0) return core::Fail(ErrorKind::kNotFound, "deadline not found");
  audit_->LogFor(tenant, ctx, "delete", "deadline", id, std::nullopt, std::nullopt);
  return {};
}

}  // namespace services
