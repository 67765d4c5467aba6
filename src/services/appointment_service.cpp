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
    db::Select<Appointment>("FROM appointments WHERE id = $1 AND tenant_id = $2")};
const db::Query kInsertAppointment{
    "insert_appointment",
    db::InsertInto<Appointment>("appointments") + db::Returning<Appointment>()};
const db::Query kUpdateAppointment{
    "update_appointment",
    "UPDATE appointments SET " +
        db::SetList({"case_id", "title", "description", "start_at", "end_at", "location",
                     "appointment_type", "caldav_uid", "caldav_etag", "updated_at"}) +
        " WHERE id = $11 AND tenant_id = $12"
        " AND ($13::timestamptz[] IS NULL OR updated_at = ANY($13::timestamptz[]))" +
        db::Returning<Appointment>()};
const db::Query kDeleteAppointment{
    "delete_appointment",
    "DELETE FROM appointments WHERE id = $1 AND tenant_id = $2 "
    "AND ($3::timestamptz[] IS NULL OR updated_at = ANY($3::timestamptz[]))"};

// A failed write of a: its case when that does not exist in the tenant, or the cause.
core::Error WriteError(db::Pool& pool, const Appointment& a, const core::Error& cause,
                       std::string_view what) {
  return db::ReferenceError(pool, cause, what, {refs::Case(a.tenant_id, a.case_id)});
}

}  // namespace

core::Result<std::vector<Appointment>> AppointmentService::List(const Ctx&,
                                                                const core::Uuid& tenant,
                                                                const AppointmentFilter& filter) {
  db::Builder list("list_appointments", db::Select<Appointment>("FROM appointments"));
  list.Bind(" WHERE tenant_id = ", db::ToParam(tenant));
  if (filter.case_id) list.Bind(" AND case_id = ", db::ToParam(*filter.case_id));
  if (filter.type) list.Bind(" AND appointment_type = ", *filter.type);
  if (filter.start_from) list.Bind(" AND start_at >= ", db::ToParam(*filter.start_from));
  if (filter.start_to) list.Bind(" AND start_at <= ", db::ToParam(*filter.start_to));
  list.Add(" ORDER BY start_at");
  auto rows = db::QueryAll<Appointment>(*pool_, list);
  if (!rows) return core::Fail(rows.error().Wrap("listing appointments"));
  return rows;
}

core::Result<Appointment> AppointmentService::GetByID(const Ctx&, const core::Uuid& tenant,
                                                      const core::Uuid& id) {
  auto a = db::QueryOne<Appointment>(*pool_, kGetAppointment, id, tenant);
  if (!a) return core::Fail(a.error().Wrap("getting appointment"));
  if (!*a) return core::Fail(db::NoRowsError().Wrap("getting appointment"));
  return std::move(**a);
}

core::Status AppointmentService::Create(const Ctx& ctx, Appointment& a) {
  a.id = core::Uuid::NewV4();
  a.created_at = db::Now();
  a.updated_at = a.created_at;
  auto stored = db::QueryOne<Appointment>(*pool_, kInsertAppointment, db::FieldParams(a));
  if (!stored) return core::Fail(WriteError(*pool_, a, stored.error(), "creating appointment"));
  if (!*stored) return core::Fail(db::RowVanishedError("creating appointment"));
  a = std::move(**stored);
  audit_->Log(ctx, "create", "appointment", a.id, std::nullopt, AuditValue(a));
  return {};
}

core::Status AppointmentService::Update(const Ctx& ctx, Appointment& a) {
  a.updated_at = db::Now();
  auto stored =
      db::QueryOne<Appointment>(*pool_, kUpdateAppointment, a.case_id, a.title, a.description,
                                a.start_at, a.end_at, a.location, a.appointment_type, a.caldav_uid,
                                a.caldav_etag, a.updated_at, a.id, a.tenant_id, VersionsParam(ctx));
  if (!stored) return core::Fail(WriteError(*pool_, a, stored.error(), "updating appointment"));
  if (!*stored && Conditional(ctx)) return VersionMismatch("updating appointment");
  if (!*stored) return core::Fail(ErrorKind::kNotFound, "appointment not found");
  a = std::move(**stored);
  audit_->Log(ctx, "update", "appointment", a.id, std::nullopt, AuditValue(a));
  return {};
}

core::Status AppointmentService::Delete(const Ctx& ctx, const core::Uuid& tenant,
                                        const core::Uuid& id) {
  auto rows = db::Run(*pool_, kDeleteAppointment, id, tenant, VersionsParam(ctx));
  if (!rows) return core::Fail(rows.error().Wrap("deleting appointment"));
  if (rows->Affected() == 0 && Conditional(ctx)) return VersionMismatch("deleting appointment");
  if (rows->Affected() == 0) return core::Fail(ErrorKind::kNotFound, "appointment not found");
  audit_->Log(ctx, "delete", "appointment", id, std::nullopt, std::nullopt);
  return {};
}

}  // namespace services
