#include "services/deadline_service.hpp"

#include "auth/context.hpp"
#include "core/clock.hpp"
#include "core/time.hpp"
#include "db/record.hpp"

namespace services {
namespace {

using core::ErrorKind;

#define DEADLINE_COLUMNS                                                                    \
  "id, tenant_id, case_id, title, description, due_date, original_due_date, warning_date, " \
  "source, rule_id, status, completed_at, caldav_uid, caldav_etag, notes, created_at, updated_at"

constexpr std::string_view kListAll =
    "SELECT " DEADLINE_COLUMNS " FROM deadlines WHERE tenant_id = $1 ORDER BY due_date ASC";
constexpr std::string_view kListForCase =
    "SELECT " DEADLINE_COLUMNS
    " FROM deadlines WHERE tenant_id = $1 AND case_id = $2 ORDER BY due_date ASC";
constexpr std::string_view kGetByID =
    "SELECT " DEADLINE_COLUMNS " FROM deadlines WHERE tenant_id = $1 AND id = $2";
constexpr std::string_view kInsert =
    "INSERT INTO deadlines (id, tenant_id, case_id, title, description, due_date, warning_date, "
    "source, rule_id, status, notes, created_at, updated_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, 'pending', $10, NOW(), NOW()) "
    "RETURNING " DEADLINE_COLUMNS;
constexpr std::string_view kUpdate =
    "UPDATE deadlines SET title = COALESCE($1, title), description = COALESCE($2, description), "
    "due_date = COALESCE($3, due_date), warning_date = COALESCE($4, warning_date), "
    "notes = COALESCE($5, notes), status = COALESCE($6, status), "
    "rule_id = COALESCE($7, rule_id), updated_at = NOW() "
    "WHERE id = $8 AND tenant_id = $9 RETURNING " DEADLINE_COLUMNS;
constexpr std::string_view kComplete =
    "UPDATE deadlines SET status = 'completed', completed_at = $1, updated_at = NOW() "
    "WHERE id = $2 AND tenant_id = $3 RETURNING " DEADLINE_COLUMNS;
// Runs on the pool without any tie to the request, so a client that hangs up does not
// cancel it.
constexpr std::string_view kDelete = "DELETE FROM deadlines WHERE id = $1 AND tenant_id = $2";

#undef DEADLINE_COLUMNS

// The table's every column is a field of the record, so rows are read exactly.
core::Result<std::vector<models::Deadline>> ReadList(core::Result<db::Rows> rows,
                                                     std::string_view what) {
  if (!rows) return core::Fail(rows.error().Wrap(what));
  auto list = db::ReadAllExact<models::Deadline>(*rows);
  if (!list) return core::Fail(list.error().Wrap(what));
  return list;
}

core::Result<std::optional<models::Deadline>> ReadRow(core::Result<db::Rows> rows,
                                                      std::string_view what) {
  if (!rows) return core::Fail(rows.error().Wrap(what));
  auto row = db::ReadOneExact<models::Deadline>(*rows);
  if (!row) return core::Fail(row.error().Wrap(what));
  return row;
}

// Entries belong to the tenant the statement ran for, whoever built the context.

std::optional<std::string> StatusValue(std::string_view status) {
  return AuditValue(core::json::Object{{"status", status}});
}

}  // namespace

core::Result<std::vector<models::Deadline>> DeadlineService::ListAll(const core::Uuid& tenant) {
  return ReadList(pool_->Query(kListAll, tenant), "listing all deadlines");
}

core::Result<std::vector<models::Deadline>> DeadlineService::ListForCase(
    const core::Uuid& tenant, const core::Uuid& case_id) {
  return ReadList(pool_->Query(kListForCase, tenant, case_id), "listing deadlines for case");
}

core::Result<std::optional<models::Deadline>> DeadlineService::GetByID(const core::Uuid& tenant,
                                                                       const core::Uuid& id) {
  return ReadRow(pool_->Query(kGetByID, tenant, id), "getting deadline");
}

core::Result<models::Deadline> DeadlineService::Create(const core::RequestContext& ctx,
                                                       const core::Uuid& tenant,
                                                       const models::CreateDeadlineInput& input) {
  if (!input.case_id) return core::Fail(ErrorKind::kInvalid, "creating deadline: missing case id");
  const core::Uuid id = core::Uuid::NewV4();
  const std::string source = input.source.empty() ? std::string("manual") : input.source;
  auto stored =
      ReadRow(pool_->Query(kInsert, id, tenant, *input.case_id, input.title, input.description,
                           input.due_date, input.warning_date, source, input.rule_id, input.notes),
              "creating deadline");
  if (!stored) return core::Fail(stored.error());
  if (!*stored) return core::Fail(ErrorKind::kDatabase, "creating deadline: no row returned");
  audit_->LogFor(tenant, ctx, "create", "deadline", id, std::nullopt, AuditValue(**stored));
  return std::move(**stored);
}

core::Result<std::optional<models::Deadline>> DeadlineService::Update(
    const core::RequestContext& ctx, const core::Uuid& tenant, const core::Uuid& id,
    const UpdateDeadlineInput& input) {
  auto before = GetByID(tenant, id);
  if (!before || !*before) return before;
  auto stored = ReadRow(
      pool_->Query(kUpdate, input.title, input.description, input.due_date, input.warning_date,
                   input.notes, input.status, input.rule_id, id, tenant),
      "updating deadline");
  if (!stored) return stored;
  // Deleted between the read and the update: a failure, not "not found".
  if (!*stored) return core::Fail(ErrorKind::kDatabase, "updating deadline: no row returned");
  audit_->LogFor(tenant, ctx, "update", "deadline", id, AuditValue(**before), AuditValue(**stored));
  return stored;
}

core::Result<std::optional<models::Deadline>> DeadlineService::Complete(
    const core::RequestContext& ctx, const core::Uuid& tenant, const core::Uuid& id) {
  const std::string now = core::FormatRFC3339UTC(core::DefaultClock().Now());
  auto stored = ReadRow(pool_->Query(kComplete, now, id, tenant), "completing deadline");
  if (!stored || !*stored) return stored;
  // The entry states the transition itself, whatever the status was before.
  audit_->LogFor(tenant, ctx, "update", "deadline", id, StatusValue("pending"),
                 StatusValue("completed"));
  return stored;
}

core::Status DeadlineService::Delete(const core::RequestContext& ctx, const core::Uuid& tenant,
                                     const core::Uuid& id) {
  auto rows = pool_->Query(kDelete, id, tenant);
  if (!rows) return core::Fail(rows.error().Wrap("deleting deadline"));
  if (rows->Affected() == 0) return core::Fail(ErrorKind::kNotFound, "deadline not found");
  audit_->LogFor(tenant, ctx, "delete", "deadline", id, std::nullopt, std::nullopt);
  return {};
}

}  // namespace services
