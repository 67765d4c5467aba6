#include "services/case_events.hpp"

#include "core/clock.hpp"
#include "core/time.hpp"

namespace services {
namespace {

// $7 is the one "now": event date, creation and change time alike.
constexpr std::string_view kInsertCaseEvent =
    "INSERT INTO case_events (id, tenant_id, case_id, event_type, title, description, "
    "event_date, created_by, metadata, created_at, updated_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $7, $7)";

}  // namespace

void CreateEvent(const core::RequestContext&, db::Pool& pool, const core::Uuid& tenant,
                 const core::Uuid& case_id, const core::Uuid& user, std::string_view event_type,
                 std::string_view title, const std::optional<std::string>& description) {
  std::string now = core::FormatRFC3339UTC(core::DefaultClock().Now());
  // The outcome is ignored on purpose: the history must never fail the change it records.
  static_cast<void>(pool.Query(kInsertCaseEvent, core::Uuid::NewV4(), tenant, case_id, event_type,
                               title, description, now, user, "{}"));
}

}  // namespace services
