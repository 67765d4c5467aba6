#include "handlers/case_event_handler.hpp"

#include "handlers/helpers.hpp"
#include "handlers/module.hpp"
#include "models/case_event.hpp"
#include "services/case_events.hpp"

namespace handlers {

core::Status CaseEventHandler::Get(Call& c) {
  auto event = services::FindEvent(c.r.ctx, *pool_, c.tenant, c.id);
  if (!event) return Failed(event.error(), {.text = "failed to fetch case event"});
  if (!*event) return NotFound("case event not found");
  WriteJSON(c.w, 200, **event);
  return {};
}

void CaseEventHandler::Register(Routes& routes, const ServiceRegistry& s) {
  routes.Tag("case-events", "The history of a case");
  auto h = std::make_shared<CaseEventHandler>(s.Get<db::Pool>());
  routes.Add({"GET", "/api/case-events/{id}", Scope::kTenant}, h, &CaseEventHandler::Get)
      .Id("getCaseEvent")
      .Description("One entry of a case's history: what happened, when, and the data it carried.")
      .Summary("One entry of a case's history")
      .Answer<models::CaseEvent>(200, "the event")
      .Errors({{404, "case event not found"}});
}

}  // namespace handlers
