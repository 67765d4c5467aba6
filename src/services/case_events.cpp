#include "services/case_events.hpp"

#include "core/log.hpp"
#include "db/record.hpp"

namespace services {
namespace {

const db::Query kInsertCaseEvent{"insert_case_event",
                                 db::InsertInto<models::CaseEvent>("case_events")};
const db::Query kGetCaseEvent{
    "get_case_event",
    db::Select<models::CaseEvent>("FROM case_events WHERE id = $1 AND tenant_id = $2 AND " +
                                  db::CaseVisible("case_events.case_id", 3))};

}  // namespace

void CreateEvent(const core::RequestContext&, db::Pool& pool, const core::Uuid& tenant,
                 const core::Uuid& case_id, const core::Uuid& user, std::string_view event_type,
                 std::string_view title, const std::optional<std::string>& description) {
  models::CaseEvent e;
  e.id = core::Uuid::NewV4();
  e.tenant_id = tenant;
  e.case_id = case_id;
  e.event_type = std::string(event_type);
  e.title = std::string(title);
  e.description = description;
  // One "now": event date, creation and change time alike.
  e.event_date = db::Now();
  e.created_at = *e.event_date;
  e.updated_at = e.created_at;
  e.created_by = user;
  e.metadata.text = "{}";
  // The history never fails the change it records; a lost entry is logged.
  if (auto done = db::Run(pool, kInsertCaseEvent, db::FieldParams(e)); !done) {
    core::log::Error("case event: failed to write entry", {{"error", done.error()},
                                                           {"tenant_id", tenant},
                                                           {"case_id", case_id},
                                                           {"event_type", event_type}});
  }
}

core::Result<std::optional<models::CaseEvent>> FindEvent(const core::RequestContext& ctx,
                                                         db::Pool& pool, const core::Uuid& tenant,
                                                         const core::Uuid& id) {
  return db::QueryOne<models::CaseEvent>(pool, kGetCaseEvent, id, tenant, db::Viewer(ctx));
}

}  // namespace services
