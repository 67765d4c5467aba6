#include "services/references.hpp"

namespace services::refs {
namespace {

// Tenant rows as the writer may refer to them: within the tenant and not behind a wall.
std::string Visible(std::string_view table, std::string_view case_id) {
  return "SELECT 1 FROM " + std::string(table) + " WHERE id = $1 AND tenant_id = $2 AND " +
         db::CaseVisible(case_id, 3);
}
const db::Query kCaseExists{"case_exists", Visible("cases", "cases.id")};
const db::Query kDeadlineExists{"deadline_exists", Visible("deadlines", "deadlines.case_id")};
const db::Query kAppointmentExists{"appointment_exists",
                                   Visible("appointments", "appointments.case_id")};
const db::Query kCaseEventExists{"case_event_exists",
                                 Visible("case_events", "case_events.case_id")};
const db::Query kRuleExists{"rule_exists", "SELECT 1 FROM deadline_rules WHERE id = $1"};

db::Reference InTenant(const db::Query& exists, const core::Uuid& tenant,
                       const std::optional<core::Uuid>& id, const db::Param& viewer,
                       std::string_view missing) {
  if (!id) return {};
  return db::Reference{&exists, {db::ToParam(*id), db::ToParam(tenant), viewer}, missing};
}

}  // namespace

db::Reference Case(const core::Uuid& tenant, const std::optional<core::Uuid>& id,
                   const db::Param& viewer) {
  return InTenant(kCaseExists, tenant, id, viewer, "case not found");
}

db::Reference Deadline(const core::Uuid& tenant, const std::optional<core::Uuid>& id,
                       const db::Param& viewer) {
  return InTenant(kDeadlineExists, tenant, id, viewer, "deadline not found");
}

db::Reference Appointment(const core::Uuid& tenant, const std::optional<core::Uuid>& id,
                          const db::Param& viewer) {
  return InTenant(kAppointmentExists, tenant, id, viewer, "appointment not found");
}

db::Reference CaseEvent(const core::Uuid& tenant, const std::optional<core::Uuid>& id,
                        const db::Param& viewer) {
  return InTenant(kCaseEventExists, tenant, id, viewer, "case event not found");
}

db::Reference Rule(const std::optional<core::Uuid>& id) {
  if (!id) return {};
  return db::Reference{&kRuleExists, db::MakeParams(*id), "rule not found"};
}

}  // namespace services::refs
