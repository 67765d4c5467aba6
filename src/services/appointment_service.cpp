#include "services/appointment_service.hpp"

#include <chrono>

#include "core/clock.hpp"
#include "db/record.hpp"

namespace services {
namespace {

using core::ErrorKind;

constexpr std::string_view kListAppointments =
    "SELECT id, tenant_id, case_id, title, description, start_at, end_at, location, "
    "appointment_type, caldav_uid, caldav_etag, created_at, updated_at FROM appointments "
    "WHERE tenant_id = $1";
constexpr std::string_view kGetAppointment =
    "SELECT id, tenant_id, case_id, title, description, start_at, end_at, location, "
    "appointment_type, caldav_uid, caldav_etag, created_at, updated_at FROM appointments "
    "WHERE id = $1 AND tenant_id = $2";
constexpr std::string_view kInsertAppointment =
    "INSERT INTO appointments (id, tenant_id, case_id, title, description, start_at, end_at, "
    "location, appointment_type, caldav_uid, caldav_etag, created_at, updated_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)";
constexpr std::string_view kUpdateAppointment =
    "UPDATE appointments SET case_id = $1, title = $2, description = $3, start_at = $4, "
    "end_at = $5, location = $6, appointment_type = $7, caldav_uid = $8, caldav_etag = $9, "
    "updated_at = $10 WHERE id = $11 AND tenant_id = $12";
constexpr std::string_view kDeleteAppointment =
    "DELETE FROM appointments WHERE id = $1 AND tenant_id = $2";

// The server's time in UTC at the database's precision, so that the answer of a write and
// a later read show the same instant.
core::Timestamp NowUTC() {
  return core::Timestamp{core::FormatRFC3339UTC(
      std::chrono::floor<std::chrono::microseconds>(core::DefaultClock().Now()))};
}

}  // namespace

core::Result<std::vector<models::Appointment>> AppointmentService::List(
    const Ctx&, const core::Uuid& tenant, const AppointmentFilter& filter) {
  std::string sql(kListAppointments);
  db::Params params = db::MakeParams(tenant);
  // Only these fixed fragments reach the statement text; values are bound.
  auto add = [&](std::string_view fragment, db::Param value) {
    params.push_back(std::move(value));
    sql.append(fragment).append(std::to_string(params.size()));
  };
  if (filter.case_id) add(" AND case_id = $", db::ToParam(*filter.case_id));
  if (filter.type) add(" AND appointment_type = $", *filter.type);
  if (filter.start_from) add(" AND start_at >= $", db::ToParam(*filter.start_from));
  if (filter.start_to) add(" AND start_at <= $", db::ToParam(*filter.start_to));
  sql += " ORDER BY start_at";

  auto rows = pool_->Exec(sql, params);
  if (!rows) return core::Fail(rows.error().Wrap("listing appointments"));
  auto list = db::ReadAllExact<models::Appointment>(*rows);
  if (!list) return core::Fail(list.error().Wrap("listing appointments"));
  return list;
}

core::Result<models::Appointment> AppointmentService::GetByID(const Ctx&, const core::Uuid& tenant,
                                                              const core::Uuid& id) {
  auto rows = pool_->Query(kGetAppointment, id, tenant);
  if (!rows) return core::Fail(rows.error().Wrap("getting appointment"));
  auto a = db::ReadOneExact<models::Appointment>(*rows);
  if (!a) return core::Fail(a.error().Wrap("getting appointment"));
  if (!*a) return core::Fail(db::NoRowsError().Wrap("getting appointment"));
  return std::move(**a);
}

core::Status AppointmentService::Create(const Ctx& ctx, models::Appointment& a) {
  a.id = core::Uuid::NewV4();
  a.created_at = NowUTC();
  a.updated_at = a.created_at;
  auto rows = pool_->Query(kInsertAppointment, a.id, a.tenant_id, a.case_id, a.title, a.description,
                           a.start_at, a.end_at, a.location, a.appointment_type, a.caldav_uid,
                           a.caldav_etag, a.created_at, a.updated_at);
  if (!rows) return core::Fail(rows.error().Wrap("creating appointment"));
  audit_->Log(ctx, "create", "appointment", a.id, std::nullopt, AuditValue(a));
  return {};
}

core::Status AppointmentService::Update(const Ctx& ctx, models::Appointment& a) {
  a.updated_at = NowUTC();
  auto rows = pool_->Query(kUpdateAppointment, a.case_id, a.title, a.description, a.start_at,
                           a.end_at, a.location, a.appointment_type, a.caldav_uid, a.caldav_etag,
                           a.updated_at, a.id, a.tenant_id);
  if (!rows) return core::Fail(rows.error().Wrap("updating appointment"));
  if (rows->Affected() == 0) return core::Fail(ErrorKind::kNotFound, "appointment not found");
  audit_->Log(ctx, "update", "appointment", a.id, std::nullopt, AuditValue(a));
  return {};
}

core::Status AppointmentService::Delete(const Ctx& ctx, const core::Uuid& tenant,
                                        const core::Uuid& id) {
  auto rows = pool_->Query(kDeleteAppointment, id, tenant);
  if (!rows) return core::Fail(rows.error().Wrap("deleting appointment"));
  if (rows->Affected() == 0) return core::Fail(ErrorKind::kNotFound, "appointment not found");
  audit_->Log(ctx, "delete", "appointment", id, std::nullopt, std::nullopt);
  return {};
}

}  // namespace services
