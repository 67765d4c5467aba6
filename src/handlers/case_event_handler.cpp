#include "handlers/case_event_handler.hpp"

#include "db/record.hpp"
#include "handlers/helpers.hpp"
#include "handlers/module.hpp"
#include "models/case_event.hpp"

namespace handlers {
namespace {

const db::Query kGetCaseEvent{
    "get_case_event",
    db::Select<models::CaseEvent>("FROM case_events WHERE id = $1 AND tenant_id = $2")};

}  // namespace

void CaseEventHandler::Get(http::Request& r, http::ResponseWriter& w) {
  auto tenant = RequireTenant(r, w, 401);
  if (!tenant) return;
  auto id = PathUUID(r, w, "id", "invalid event ID");
  if (!id) return;
  auto event = db::QueryOne<models::CaseEvent>(*pool_, kGetCaseEvent, *id, *tenant);
  if (!event) return WriteFailure(w, event.error(), {.text = "failed to fetch case event"});
  if (!*event) return WriteError(w, 404, "case event not found");
  WriteJSON(w, 200, **event);
}

void CaseEventHandler::Register(Routes& routes, const Services& s) {
  auto h = std::make_shared<CaseEventHandler>(s.pool);
  routes.Add({"GET", "/api/case-events/{id}", Scope::kTenant}, h, &CaseEventHandler::Get)
      .Summary("One entry of a case's history")
      .Answer<models::CaseEvent>(200, "the event")
      .Errors({{404, "case event not found"}});
}

}  // namespace handlers
