#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "db/db.hpp"
#include "models/appointment.hpp"
#include "services/audit_service.hpp"

namespace services {

// Filters of the appointment list; each applies only when set. The bounds are RFC 3339
// text and both include their instant.
struct AppointmentFilter {
  std::optional<core::Uuid> case_id;
  std::optional<std::string> type;
  std::optional<core::Timestamp> start_from;
  std::optional<core::Timestamp> start_to;
};

// Appointments of a tenant. caldav_uid and caldav_etag are written by the calendar
// synchronisation; this service stores whatever the record holds.
class AppointmentService {
 public:
  AppointmentService(std::shared_ptr<db::Pool> pool, std::shared_ptr<AuditService> audit)
      : pool_(std::move(pool)), audit_(std::move(audit)) {}

  using Ctx = core::RequestContext;

  // Ascending start_at; an empty list when nothing matches.
  core::Result<std::vector<models::Appointment>> List(const Ctx& ctx, const core::Uuid& tenant,
                                                      const AppointmentFilter& filter);
  // A missing row is an error of kind kNotFound.
  core::Result<models::Appointment> GetByID(const Ctx& ctx, const core::Uuid& tenant,
                                            const core::Uuid& id);
  // Stores a (tenant_id and fields set by the caller), giving it id, created_at and
  // updated_at, and replaces a with the stored row. A case_id that does not exist in the
  // tenant gives "case not found" (db::IsMissingReference), for Update too.
  core::Status Create(const Ctx& ctx, models::Appointment& a);
  // Writes every field of the complete record a with a new updated_at and replaces a with
  // the stored row; the error "appointment not found" (kNotFound) when the tenant has no
  // such row.
  core::Status Update(const Ctx& ctx, models::Appointment& a);
  // The error "appointment not found" (kNotFound) when nothing was removed.
  core::Status Delete(const Ctx& ctx, const core::Uuid& tenant, const core::Uuid& id);

 private:
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<AuditService> audit_;
};

}  // namespace services
