#include "services/note_service.hpp"

#include "db/record.hpp"
#include "services/references.hpp"

namespace services {
namespace {

using core::ErrorKind;

using models::Note;

// The case a note belongs to, through whichever parent it hangs off, for the wall.
std::string NoteCase(std::string_view case_id, std::string_view deadline_id,
                     std::string_view appointment_id, std::string_view event_id) {
  return "COALESCE(" + std::string(case_id) +
         ", (SELECT x.case_id FROM deadlines x WHERE x.id = " + std::string(deadline_id) +
         "), (SELECT x.case_id FROM appointments x WHERE x.id = " + std::string(appointment_id) +
         "), (SELECT x.case_id FROM case_events x WHERE x.id = " + std::string(event_id) + "))";
}
const std::string kStoredNoteCase =
    NoteCase("notes.case_id", "notes.deadline_id", "notes.appointment_id", "notes.case_event_id");
std::string Placed(std::string_view field) { return db::FieldPlaceholder<Note>(field) + "::uuid"; }

const db::Query kInsertNote{
    "insert_note",
    db::InsertIntoWhere<Note>(
        "notes", db::CaseVisible(NoteCase(Placed("case_id"), Placed("deadline_id"),
                                          Placed("appointment_id"), Placed("case_event_id")),
                                 std::tuple_size_v<decltype(Note::Fields())> + 1)) +
        db::Returning<Note>()};
const db::Query kUpdateNote{"update_note",
                            "UPDATE notes SET content = $1, updated_at = $2 "
                            "WHERE id = $3 AND tenant_id = $4 AND " +
                                db::CaseVisible(kStoredNoteCase, 5) + db::Returning<Note>()};
const db::Query kDeleteNote{"delete_note",
                            "DELETE FROM notes WHERE id = $1 AND tenant_id = $2 AND " +
                                db::CaseVisible(kStoredNoteCase, 3)};

}  // namespace

core::Result<std::string_view> ParentColumn(std::string_view parent_type) {
  if (parent_type == "case") return "case_id";
  if (parent_type == "deadline") return "deadline_id";
  if (parent_type == "appointment") return "appointment_id";
  if (parent_type == "case_event") return "case_event_id";
  return core::Fail(ErrorKind::kInvalid, "invalid parent type: " + std::string(parent_type));
}

core::Result<std::vector<models::Note>> NoteService::ListByParent(const Ctx& ctx,
                                                                  const core::Uuid& tenant,
                                                                  std::string_view parent_type,
                                                                  const core::Uuid& parent_id) {
  auto column = ParentColumn(parent_type);
  if (!column) return core::Fail(column.error());
  // Only the four fixed column names of ParentColumn reach the statement text.
  db::Builder list("list_notes", db::Select<models::Note>("FROM notes"));
  list.Bind(" WHERE tenant_id = ", db::ToParam(tenant))
      .Bind(" AND " + std::string(*column) + " = ", db::ToParam(parent_id))
      .Wall(kStoredNoteCase, db::Viewer(ctx))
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
  db::Params params = db::FieldParams(n);
  const db::Param viewer = db::Viewer(ctx);
  params.push_back(viewer);
  auto note = db::QueryOne<models::Note>(*pool_, kInsertNote, params);
  if (!note || !*note) {
    const auto to = {refs::Case(tenant, n.case_id, viewer),
                     refs::Deadline(tenant, n.deadline_id, viewer),
                     refs::Appointment(tenant, n.appointment_id, viewer),
                     refs::CaseEvent(tenant, n.case_event_id, viewer)};
    // A parent behind the wall writes no row and reads as missing.
    return core::Fail(!note ? db::ReferenceError(*pool_, note.error(), "creating note", to)
                            : db::UnwrittenError(*pool_, "creating note", to));
  }
  audit_->Log(ctx, "create", "note", n.id, std::nullopt, AuditValue(**note));
  return std::move(**note);
}

core::Result<std::optional<models::Note>> NoteService::Update(const Ctx& ctx,
                                                              const core::Uuid& tenant,
                                                              const core::Uuid& id,
                                                              std::string_view content) {
  auto note = db::QueryOne<models::Note>(*pool_, kUpdateNote, content, db::Now(), id, tenant,
                                         db::Viewer(ctx));
  if (!note) return core::Fail(note.error().Wrap("updating note"));
  if (!*note) return note;
  audit_->Log(ctx, "update", "note", id, std::nullopt, AuditValue(**note));
  return note;
}

core::Status NoteService::Delete(const Ctx& ctx, const core::Uuid& tenant, const core::Uuid& id) {
  auto rows = db::Run(*pool_, kDeleteNote, id, tenant, db::Viewer(ctx));
  if (!rows) return core::Fail(rows.error().Wrap("deleting note"));
  if (rows->Affected() == 0) return core::Fail(ErrorKind::kNotFound, "note not found");
  audit_->Log(ctx, "delete", "note", id, std::nullopt, std::nullopt);
  return {};
}

}  // namespace services
