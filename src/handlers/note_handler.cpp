#include "handlers/note_handler.hpp"

#include "core/context.hpp"
#include "handlers/helpers.hpp"
#include "handlers/module.hpp"

namespace handlers {
namespace {

constexpr std::size_t kMaxContentLength = 10000;

struct UpdateNoteInput {
  std::string content;
  static constexpr auto Fields() {
    using T = UpdateNoteInput;
    return std::tuple{TARVO_FIELD(content)};
  }
};

// The 400 message for a note's content, empty when it is acceptable.
std::string ContentError(std::string_view content) {
  if (content.empty()) return "content is required";
  return ValidateStringLength("content", content, kMaxContentLength);
}

}  // namespace

core::Result<std::pair<std::string, core::Uuid>> ParseNoteParent(const http::Request& r) {
  static constexpr std::pair<std::string_view, std::string_view> kParents[] = {
      {"case", "case_id"},
      {"deadline", "deadline_id"},
      {"appointment", "appointment_id"},
      {"case_event", "case_event_id"}};
  for (const auto& [type, param] : kParents) {
    std::string value = r.Query(param);
    if (value.empty()) continue;
    auto id = core::ParseUUID(value);
    if (!id) return core::Fail(core::ErrorKind::kInvalid, "invalid " + std::string(param));
    return std::pair<std::string, core::Uuid>(std::string(type), *id);
  }
  return core::Fail(core::ErrorKind::kInvalid,
                    "one of case_id, deadline_id, appointment_id, or case_event_id is required");
}

core::Status NoteHandler::List(Call& c) {
  auto parent = ParseNoteParent(c.r);
  if (!parent) return Invalid(parent.error().message());
  auto notes = svc_->ListByParent(c.r.ctx, c.tenant, parent->first, parent->second);
  if (!notes) return Failed(notes.error(), {.text = "failed to list notes"});
  WriteJSON(c.w, 200, *notes);
  return {};
}

core::Status NoteHandler::Create(Call& c) {
  models::CreateNoteInput in;
  if (!DecodeBody(c.r, in)) return Invalid("invalid request body");
  if (auto msg = ContentError(in.content); !msg.empty()) return Invalid(msg);
  // The all-zero id is no author either.
  auto author = core::UserFromContext(c.r.ctx);
  if (author && author->IsNil()) author.reset();
  // A note is a write to the case of whichever parent it is for.
  for (auto [what, id] : {std::pair{Edits::kCase, in.case_id},
                          {Edits::kDeadline, in.deadline_id},
                          {Edits::kAppointment, in.appointment_id},
                          {Edits::kEvent, in.case_event_id}}) {
    if (auto st = RequireCaseEdit(c, what, id); !st) return st;
  }
  auto note = svc_->Create(c.r.ctx, c.tenant, author, in);
  if (!note) return Failed(note.error(), {.text = "failed to create note"});
  WriteJSON(c.w, 201, *note);
  return {};
}

core::Status NoteHandler::Update(Call& c) {
  UpdateNoteInput in;
  if (!DecodeBody(c.r, in)) return Invalid("invalid request body");
  if (auto msg = ContentError(in.content); !msg.empty()) return Invalid(msg);
  auto note = svc_->Update(c.r.ctx, c.tenant, c.id, in.content);
  if (!note) return Failed(note.error(), {.text = "failed to update note"});
  if (!*note) return NotFound("note not found");
  WriteJSON(c.w, 200, **note);
  return {};
}

core::Status NoteHandler::Delete(Call& c) {
  if (auto done = svc_->Delete(c.r.ctx, c.tenant, c.id); !done) {
    return Failed(done.error(), {.not_found = "note not found", .log = "failed to delete note"});
  }
  c.w.WriteHeader(204);
  return {};
}

void NoteHandler::Provide(ServiceRegistry& s) {
  s.Provide<services::NoteService, db::Pool, services::AuditService>();
}

void NoteHandler::Register(Routes& routes, const ServiceRegistry& s) {
  routes.Tag("notes", "Notes on cases, deadlines, appointments and history entries");
  auto h = std::make_shared<NoteHandler>(s.Get<services::NoteService>());
  constexpr auto kTen = Scope::kTenant;
  routes.Add({"GET", "/api/notes", kTen}, h, &NoteHandler::List)
      .Id("listNotes")
      .Description(
          "The notes of exactly one parent, named by one of the query parameters case_id, "
          "deadline_id, appointment_id or case_event_id.")
      .Summary("The notes on one case, deadline, appointment or case event, oldest first")
      .Query("case_id", "string", "the case whose notes to list", "uuid")
      .Query("deadline_id", "string", "or the deadline", "uuid")
      .Query("appointment_id", "string", "or the appointment", "uuid")
      .Query("case_event_id", "string", "or the case event", "uuid")
      .Answer<std::vector<models::Note>>(200, "the notes");
  routes.Add({"POST", "/api/notes", kTen}, h, &NoteHandler::Create)
      .Id("createNote")
      .Description(
          "Adds a note to the one parent that the body names by case_id, deadline_id, "
          "appointment_id or case_event_id.")
      .Required({"content"})
      .MaxLength("content", kMaxContentLength)
      .Summary("Add a note to exactly one case, deadline, appointment or case event")
      .Body<models::CreateNoteInput>()
      .Answer<models::Note>(201, "the new note");
  routes
      .Add({.method = "PUT", .path = "/api/notes/{id}", .scope = kTen, .edits = Edits::kNote}, h,
           &NoteHandler::Update)
      .Id("updateNote")
      .Description("Replaces the note's text.")
      .Required({"content"})
      .MaxLength("content", kMaxContentLength)
      .Summary("Change a note's text")
      .Body<UpdateNoteInput>()
      .Answer<models::Note>(200, "the changed note")
      .Errors({{404, "note not found"}});
  routes
      .Add({.method = "DELETE", .path = "/api/notes/{id}", .scope = kTen, .edits = Edits::kNote}, h,
           &NoteHandler::Delete)
      .Id("deleteNote")
      .Description("Deletes the note.")
      .Summary("Delete a note")
      .NoBody(204, "deleted")
      .Errors({{404, "note not found"}});
}

}  // namespace handlers
