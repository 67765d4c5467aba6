#include "handlers/case_event_handler.hpp"

#include "handlers/helpers.hpp"
#include "handlers/module.hpp"
#include "models/case_event.hpp"
#include "services/case_events.hpp"

namespace handlers {

void CaseEventHandler::Get(http::Request& r, http::ResponseWriter& w) {
  auto tenant = RequireTenant(r, w, 401);
  if (!tenant) return;
  auto id = PathUUID(r, w, "id", "invalid event ID");
  if (!id) return;
  auto event = services::FindEvent(r.ctx, *pool_, *tenant, *id);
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
