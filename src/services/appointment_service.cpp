#include "services/appointment_service.hpp"

#include "db/record.hpp"
#include "services/references.hpp"
#include "services/versions.hpp"

namespace services {
namespace {

using core::ErrorKind;

using models::Appointment;

const db::Query kGetAppointment{
    "get_appointment",
    db::Select<Appointment>("FROM appointments WHERE id = $1 AND tenant_id = $2 AND " +
                            db::CaseVisible("appointments.case_id", 3))};
const db::Query kInsertAppointment{
    "insert_appointment",
    db::InsertIntoWhere<Appointment>(
        "appointments", db::CaseVisible(db::FieldPlaceholder<Appointment>("case_id") + "::uuid",
                                        std::tuple_size_v<decltype(Appointment::Fields())> + 1)) +
        db::Returning<Appointment>()};
const db::Query kUpdateAppointment{
    "update_appointment",
    "UPDATE appointments SET " +
        db::SetList({"case_id", "title", "description", "start_at", "end_at", "location",
                     "appointment_type", "caldav_uid", "caldav_etag", "updated_at"}) +
        " WHERE id = $11 AND tenant_id = $12"
        " AND ($13::timestamptz[] IS NULL OR updated_at = ANY($13::timestamptz[])) AND " +
        db::CaseVisible("appointments.case_id", 14) + " AND " + db::CaseVisible("$1::uuid", 14) +
        db::Returning<Appointment>()};
const db::Query kDeleteAppointment{
    "delete_appointment",
    "DELETE FROM appointments WHERE id = $1 AND tenant_id = $2 "
    "AND ($3::timestamptz[] IS NULL OR updated_at = ANY($3::timestamptz[])) AND " +
        db::CaseVisible("appointments.case_id", 4)};

// A failed write of a (cause; none when the wall kept it out): its case when that does not
// exist for the writer, or the cause.
core::Error WriteError(db::Pool& pool, const Appointment& a, const db::Param& viewer,
                       const std::optional<core::Error>& cause, std::string_view what) {
  const auto to = {refs::Case(a.tenant_id, a.case_id, viewer)};
  if (!cause) return db::UnwrittenError(pool, what, to);
  return db::ReferenceError(pool, *cause, what, to);
}

}  // namespace

core::Result<std::vector<Appointment>> AppointmentService::List(const Ctx& ctx,
                                                                const core::Uuid& tenant,
                                                                const AppointmentFilter& filter) {
  db::Builder list("list_appointments", db::Select<Appointment>("FROM appointments"));
  list.Bind(" WHERE tenant_id = ", db::ToParam(tenant));
  if (filter.case_id) list.Bind(" AND case_id = ", db::ToParam(*filter.case_id));
  if (filter.type) list.Bind(" AND appointment_type = ", *filter.type);
  if (filter.start_from) list.Bind(" AND start_at >= ", db::ToParam(*filter.start_from));
  if (filter.start_to) list.Bind(" AND start_at <= ", db::ToParam(*filter.start_to));
  list.Wall("appointments.case_id", db::Viewer(ctx)).Add(" ORDER BY start_at");
  auto rows = db::QueryAll<Appointment>(*pool_, list);
  if (!rows) return core::Fail(rows.error().Wrap("listing appointments"));
  return rows;
}

core::Result<Appointment> AppointmentService::GetByID(const Ctx& ctx, const core::Uuid& tenant,
                                                      const core::Uuid& id) {
  auto a = db::QueryOne<Appointment>(*pool_, kGetAppointment, id, tenant, db::Viewer(ctx));
  if (!a) return core::Fail(a.error().Wrap("getting appointment"));
  if (!*a) return core::Fail(db::NoRowsError().Wrap("getting appointment"));
  return std::move(**a);
}

core::Status AppointmentService::Create(const Ctx& ctx, Appointment& a) {
  a.id = core::Uuid::NewV4();
  a.created_at = db::Now();
  a.updated_at = a.created_at;
  db::Params params = db::FieldParams(a);
  params.push_back(db::Viewer(ctx));
  auto stored = db::QueryOne<Appointment>(*pool_, kInsertAppointment, params);
  if (!stored || !*stored) {
    std::optional<core::Error> cause;
    if (!stored) cause = stored.error();
    return core::Fail(WriteError(*pool_, a, db::Viewer(ctx), cause, "creating appointment"));
  }
  a = std::move(**stored);
  audit_->Log(ctx, "create", "appointment", a.id, std::nullopt, AuditValue(a));
  return {};
}

core::Status AppointmentService::Update(const Ctx& ctx, Appointment& a) {
  a.updated_at = db::Now();
  auto stored = db::QueryOne<Appointment>(
      *pool_, kUpdateAppointment, a.case_id, a.title, a.description, a.start_at, a.end_at,
      a.location, a.appointment_type, a.caldav_uid, a.caldav_etag, a.updated_at, a.id, a.tenant_id,
      VersionsParam(ctx), db::Viewer(ctx));
  if (!stored) {
    return core::Fail(
        WriteError(*pool_, a, db::Viewer(ctx), stored.error(), "updating appointment"));
  }
  if (!*stored) {
    // Missing (or walled) itself, or moved to a case the caller may not refer to.
    auto own =
        db::QueryOne<Appointment>(*pool_, kGetAppointment, a.id, a.tenant_id, db::Viewer(ctx));
    if (own && *own && a.case_id) {
      auto e = WriteError(*pool_, a, db::Viewer(ctx), std::nullopt, "updating appointment");
      if (db::IsMissingReference(e)) return core::Fail(std::move(e));
    }
    if (Conditional(ctx)) return VersionMismatch("updating appointment");
    return core::Fail(ErrorKind::kNotFound, "appointment not found");
  }
  a = std::move(**stored);
  audit_->Log(ctx, "update", "appointment", a.id, std::nullopt, AuditValue(a));
  return {};
}

core::Status AppointmentService::Delete(const Ctx& ctx, const core::Uuid& tenant,
                                        const core::Uuid& id) {
  auto rows = db::Run(*pool_, kDeleteAppointment, id, tenant, VersionsParam(ctx), db::Viewer(ctx));
  if (!rows) return core::Fail(rows.error().Wrap("deleting appointment"));
  if (rows->Affected() == 0 && Conditional(ctx)) return VersionMismatch("deleting appointment");
  if (rows->Affected() == 0) return core::Fail(ErrorKind::kNotFound, "appointment not found");
  audit_->Log(ctx, "delete", "appointment", id, std::nullopt, std::nullopt);
  return {};
}

}  // namespace services
