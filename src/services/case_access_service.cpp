#include "services/case_access_service.hpp"

#include <string>

#include "db/record.hpp"

namespace services {
namespace {

// The case of a thing with id $1 in tenant $2.
std::string CaseOf(std::string_view table) {
  return "(SELECT x.case_id FROM " + std::string(table) +
         " x WHERE x.id = $1 AND x.tenant_id = $2)";
}

// $1 the thing, $2 tenant, $3 the caller (db::Viewer), $4 whether the caller has
// edit_assigned_case. A row is a refusal.
std::string Refusal(const std::string& case_id) {
  return "SELECT 1 FROM cases c JOIN tenants t ON t.id = c.tenant_id WHERE c.id = " + case_id +
         " AND c.tenant_id = $2 AND COALESCE(t.settings->'access'->>'assigned_editing', '') = "
         "'true' AND " +
         db::CaseVisible(db::CaseRow{"c"}, 3) +
         " AND NOT ($4::boolean AND EXISTS (SELECT 1 FROM case_assignments a WHERE a.case_id = "
         "c.id AND a.user_id = $3::uuid))";
}

const db::Query kCase{"edit_refused_case", Refusal("$1::uuid")};
const db::Query kParty{"edit_refused_party", Refusal(CaseOf("parties"))};
const db::Query kDeadline{"edit_refused_deadline", Refusal(CaseOf("deadlines"))};
const db::Query kAppointment{"edit_refused_appointment", Refusal(CaseOf("appointments"))};
const db::Query kDocument{"edit_refused_document", Refusal(CaseOf("documents"))};
const db::Query kTimeEntry{"edit_refused_time_entry", Refusal(CaseOf("time_entries"))};
const db::Query kEvent{"edit_refused_case_event", Refusal(CaseOf("case_events"))};
// A note belongs to the case of whichever parent it hangs off.
const db::Query kNote{
    "edit_refused_note",
    Refusal("(SELECT COALESCE(x.case_id, (SELECT y.case_id FROM deadlines y WHERE y.id = "
            "x.deadline_id), (SELECT y.case_id FROM appointments y WHERE y.id = "
            "x.appointment_id), (SELECT y.case_id FROM case_events y WHERE y.id = "
            "x.case_event_id)) FROM notes x WHERE x.id = $1 AND x.tenant_id = $2)")};

const db::Query& StatementFor(CaseThing thing) {
  switch (thing) {
    case CaseThing::kCase:
      return kCase;
    case CaseThing::kParty:
      return kParty;
    case CaseThing::kDeadline:
      return kDeadline;
    case CaseThing::kAppointment:
      return kAppointment;
    case CaseThing::kNote:
      return kNote;
    case CaseThing::kDocument:
      return kDocument;
    case CaseThing::kTimeEntry:
      return kTimeEntry;
    case CaseThing::kEvent:
      return kEvent;
  }
  return kCase;
}

}  // namespace

core::Status CaseAccessService::CheckEdit(const core::RequestContext& ctx, const core::Uuid& tenant,
                                          CaseThing thing, const core::Uuid& id,
                                          bool edit_assigned) {
  const db::Query& q = StatementFor(thing);
  auto rows = db::Run(*pool_, q, id, tenant, db::Viewer(ctx), edit_assigned);
  if (!rows) return core::Fail(rows.error().Wrap("checking the case assignment"));
  if (rows->size() > 0) return core::Fail(core::ErrorKind::kForbidden, "not assigned to this case");
  return {};
}

}  // namespace services
