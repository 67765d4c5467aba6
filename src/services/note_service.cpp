#include "services/note_service.hpp"

#include <chrono>

#include "core/clock.hpp"
#include "core/time.hpp"
#include "db/record.hpp"

namespace services {
namespace {

using core::ErrorKind;

constexpr std::string_view kListNotesPrefix =
    "SELECT id, tenant_id, case_id, deadline_id, appointment_id, case_event_id, content, "
    "created_by, created_at, updated_at FROM notes WHERE tenant_id = $1 AND ";
constexpr std::string_view kListNotesSuffix = " = $2 ORDER BY created_at DESC";
constexpr std::string_view kInsertNote =
    "INSERT INTO notes (id, tenant_id, case_id, deadline_id, appointment_id, case_event_id, "
    "content, created_by, created_at, updated_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $9) "
    "RETURNING id, tenant_id, case_id, deadline_id, appointment_id, case_event_id, content, "
    "created_by, created_at, updated_at";
constexpr std::string_view kUpdateNote =
    "UPDATE notes SET content = $1, updated_at = $2 WHERE id = $3 AND tenant_id = $4 "
    "RETURNING id, tenant_id, case_id, deadline_id, appointment_id, case_event_id, content, "
    "created_by, created_at, updated_at";
constexpr std::string_view kDeleteNote = "DELETE FROM notes WHERE id = $1 AND tenant_id = $2";

// The server's time in UTC at the database's precision, so that the answer of a write and
// a later read show the same instant.
std::string NowUTC() {
  return core::FormatRFC3339UTC(
      std::chrono::floor<std::chrono::microseconds>(core::DefaultClock().Now()));
}

}  // namespace

core::Result<std::string_view> ParentColumn(std::string_view parent_type) {
  if (parent_type == "case") return "case_id";
  if (parent_type == "deadline") return "deadline_id";
  if (parent_type == "appointment") return "appointment_id";
  if (parent_type == "case_event") return "case_event_id";
  return core::Fail(ErrorKind::kInvalid, "invalid parent type: " + std::string(parent_type));
}

core::Result<std::vector<models::Note>> NoteService::ListByParent(const Ctx&,
                                                                  const core::Uuid& tenant,
                                                                  std::string_view parent_type,
                                                                  const core::Uuid& parent_id) {
  auto column = ParentColumn(parent_type);
  if (!column) return core::Fail(column.error());
  // Only the four fixed column names of ParentColumn reach the statement text.
  std::string sql;
  sql.append(kListNotesPrefix).append(*column).append(kListNotesSuffix);
  std::string prefix = "listing notes by " + std::string(parent_type);
  auto rows = pool_->Query(sql, tenant, parent_id);
  if (!rows) return core::Fail(rows.error().Wrap(prefix));
  auto notes = db::ReadAll<models::Note>(*rows);
  if (!notes) return core::Fail(notes.error().Wrap(prefix));
  return notes;
}

core::Result<models::Note> NoteService::Create(const Ctx& ctx, const core::Uuid& tenant,
                                               const std::optional<core::Uuid>& author,
                                               const models::CreateNoteInput& input) {
  auto id = core::Uuid::NewV4();
  auto rows =
      pool_->Query(kInsertNote, id, tenant, input.case_id, input.deadline_id, input.appointment_id,
                   input.case_event_id, input.content, author, NowUTC());
  if (!rows) return core::Fail(rows.error().Wrap("creating note"));
  auto note = db::ReadOne<models::Note>(*rows);
  if (!note) return core::Fail(note.error().Wrap("creating note"));
  if (!*note) return core::Fail(ErrorKind::kDatabase, "creating note: no row returned");
  audit_->Log(ctx, "create", "note", id, std::nullopt, AuditValue(**note));
  return std::move(**note);
}

core::Result<std::optional<models::Note>> NoteService::Update(const Ctx& ctx,
                                                              const core::Uuid& tenant,
                                                              const core::Uuid& id,
                                                              std::string_view content) {
  auto rows = pool_->Query(kUpdateNote, content, NowUTC(), id, tenant);
  if (!rows) return core::Fail(rows.error().Wrap("updating note"));
  auto note = db::ReadOne<models::Note>(*rows);
  if (!note) return core::Fail(note.error().Wrap("updating note"));
  if (!*note) return note;
  audit_->Log(ctx, "update", "note", id, std::nullopt, AuditValue(**note));
  return note;
}

core::Status NoteService::Delete(const Ctx& ctx, const core::Uuid& tenant, const core::Uuid& id) {
  auto rows = pool_->Query(kDeleteNote, id, tenant);
  if (!rows) return core::Fail(rows.error().Wrap("deleting note"));
  if (rows->Affected() == 0) return core::Fail(ErrorKind::kNotFound, "note not found");
  audit_->Log(ctx, "delete", "note", id, std::nullopt, std::nullopt);
  return {};
}

}  // namespace services
