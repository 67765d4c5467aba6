#include "services/note_service.hpp"

#include "db/record.hpp"
#include "services/references.hpp"

namespace services {
namespace {

using core::ErrorKind;

const db::Query kInsertNote{"insert_note",
                            db::InsertInto<models::Note>("notes") + db::Returning<models::Note>()};
const db::Query kUpdateNote{"update_note",
                            "UPDATE notes SET content = $1, updated_at = $2 "
                            "WHERE id = $3 AND tenant_id = $4" +
                                db::Returning<models::Note>()};
const db::Query kDeleteNote{"delete_note", "DELETE FROM notes WHERE id = $1 AND tenant_id = $2"};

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
  db::Builder list("list_notes", db::Select<models::Note>("FROM notes"));
  list.Bind(" WHERE tenant_id = ", db::ToParam(tenant))
      .Bind(" AND " + std::string(*column) + " = ", db::ToParam(parent_id))
      .Add(" ORDER BY created_at DESC");
  auto notes = db::QueryAll<models::Note>(*pool_, list);
  if (!notes) return core::Fail(notes.error().Wrap("listing notes by " + std::string(parent_type)));
  return notes;
}

core::Result<models::Note> NoteService::Create(const Ctx& ctx, const core::Uuid& tenant,
                                               const std::optional<core::Uuid>& author,
                                               const models::CreateNoteInput& input) {
  models::Note n;
  n.id = core::Uuid::NewV4();
  n.tenant_id = tenant;
  n.case_id = input.case_id;
  n.deadline_id = input.deadline_id;
  n.appointment_id = input.appointment_id;
  n.case_event_id = input.case_event_id;
  n.content = input.content;
  n.created_by = author;
  n.created_at = db::Now();
  n.updated_at = n.created_at;
  auto note = db::QueryOne<models::Note>(*pool_, kInsertNote, db::FieldParams(n));
  if (!note) {
    return core::Fail(db::ReferenceError(
        *pool_, note.error(), "creating note",
        {refs::Case(tenant, n.case_id), refs::Deadline(tenant, n.deadline_id),
         refs::Appointment(tenant, n.appointment_id), refs::CaseEvent(tenant, n.case_event_id)}));
  }
  if (!*note) return core::Fail(ErrorKind::kDatabase, "creating note: no row returned");
  audit_->Log(ctx, "create", "note", n.id, std::nullopt, AuditValue(**note));
  return std::move(**note);
}

core::Result<std::optional<models::Note>> NoteService::Update(const Ctx& ctx,
                                                              const core::Uuid& tenant,
                                                              const core::Uuid& id,
                                                              std::string_view content) {
  auto note = db::QueryOne<models::Note>(*pool_, kUpdateNote, content, db::Now(), id, tenant);
  if (!note) return core::Fail(note.error().Wrap("updating note"));
  if (!*note) return note;
  audit_->Log(ctx, "update", "note", id, std::nullopt, AuditValue(**note));
  return note;
}

core::Status NoteService::Delete(const Ctx& ctx, const core::Uuid& tenant, const core::Uuid& id) {
  auto rows = db::Run(*pool_, kDeleteNote, id, tenant);
  if (!rows) return core::Fail(rows.error().Wrap("deleting note"));
  if (rows->Affected() == 0) return core::Fail(ErrorKind::kNotFound, "note not found");
  audit_->Log(ctx, "delete", "note", id, std::nullopt, std::nullopt);
  return {};
}

}  // namespace services
