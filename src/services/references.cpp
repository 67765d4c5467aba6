#include "services/references.hpp"

namespace services::refs {
namespace {

const db::Query kCaseExists{"case_exists", "SELECT 1 FROM cases WHERE id = $1 AND tenant_id = $2"};
const db::Query kDeadlineExists{"deadline_exists",
                                "SELECT 1 FROM deadlines WHERE id = $1 AND tenant_id = $2"};
const db::Query kAppointmentExists{"appointment_exists",
                                   "SELECT 1 FROM appointments WHERE id = $1 AND tenant_id = $2"};
const db::Query kCaseEventExists{"case_event_exists",
                                 "SELECT 1 FROM case_events WHERE id = $1 AND tenant_id = $2"};
const db::Query kRuleExists{"rule_exists", "SELECT 1 FROM deadline_rules WHERE id = $1"};

db::Reference InTenant(const db::Query& exists, const core::Uuid& tenant,
                       const std::optional<core::Uuid>& id, std::string_view missing) {
  if (!id) return {};
  return db::Reference{&exists, db::MakeParams(*id, tenant), missing};
}

}  // namespace

db::Reference Case(const core::Uuid& tenant, const std::optional<core::Uuid>& id) {
  return InTenant(kCaseExists, tenant, id, "case not found");
}

db::Reference Deadline(const core::Uuid& tenant, const std::optional<core::Uuid>& id) {
  return InTenant(kDeadlineExists, tenant, id, "deadline not found");
}

db::Reference Appointment(const core::Uuid& tenant, const std::optional<core::Uuid>& id) {
  return InTenant(kAppointmentExists, tenant, id, "appointment not found");
}

db::Reference CaseEvent(const core::Uuid& tenant, const std::optional<core::Uuid>& id) {
  return InTenant(kCaseEventExists, tenant, id, "case event not found");
}

db::Reference Rule(const std::optional<core::Uuid>& id) {
  if (!id) return {};
  return db::Reference{&kRuleExists, db::MakeParams(*id), "rule not found"};
}

}  // namespace services::refs
