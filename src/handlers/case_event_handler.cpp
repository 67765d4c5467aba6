#include "handlers/case_event_handler.hpp"

#include "auth/context.hpp"
#include "db/record.hpp"
#include "handlers/helpers.hpp"
#include "models/case_event.hpp"

namespace handlers {
namespace {

const db::Query kGetCaseEvent{
    "get_case_event",
    db::Select<models::CaseEvent>("FROM case_events WHERE id = $1 AND tenant_id = $2")};

}  // namespace

void CaseEventHandler::Get(http::Request& r, http::ResponseWriter& w) {
  auto tenant = auth::TenantFromContext(r.ctx);
  if (!tenant) return WriteError(w, 401, "missing tenant");
  auto id = ParsePathUUID(r, "id");
  if (!id) return WriteError(w, 400, "invalid event ID");
  auto event = db::QueryOne<models::CaseEvent>(*pool_, kGetCaseEvent, *id, *tenant);
  if (!event) return WriteError(w, 500, "failed to fetch case event");
  if (!*event) return WriteError(w, 404, "case event not found");
  WriteJSON(w, 200, **event);
}

}  // namespace handlers
