#pragma once

#include <memory>
#include <string>

#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/date.hpp"
#include "core/error.hpp"
#include "db/db.hpp"
#include "models/deadline_control.hpp"
#include "services/audit_service.hpp"

namespace services {

// The end-of-day list of deadline control and its sign-offs. A day is a local calendar day
// of the server's zone: instants (completion, entry, striking) count for the day they fall
// on there.
class DeadlineControlService {
 public:
  DeadlineControlService(std::shared_ptr<db::Pool> pool, std::shared_ptr<AuditService> audit)
      : pool_(std::move(pool)), audit_(std::move(audit)) {}

  // The tenant's list of date, read in one round trip, as reader (db::Viewer) may see it:
  // the deadlines of cases walled off from the reader are left out.
  core::Result<models::ControlDay> Day(const core::Uuid& tenant, const core::Date& date,
                                       const db::Param& reader);
  // The whole list, walled cases too: for the reminder round, which acts for nobody and
  // notifies only those the wall lets see a case.
  core::Result<models::ControlDay> WholeDay(const core::Uuid& tenant, const core::Date& date);

  // Records that the caller checked the list of date, at now; earlier sign-offs stay.
  // kInvalid for a date after today: a list is checked on its day or later.
  core::Result<models::ControlSignOff> SignOff(const core::RequestContext& ctx,
                                               const core::Uuid& tenant, const core::Date& date,
                                               const models::SignOffInput& in,
                                               core::Clock::TimePoint now);

 private:
  core::Result<models::ControlDay> ReadDay(const core::Uuid& tenant, const core::Date& date,
                                           const db::Param* reader);

  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<AuditService> audit_;
};

// The list of day as an A4 PDF: firm, date, one block per deadline, the sign-offs, and
// page numbers; printed_at, in the server's zone, is written in the footer.
core::Result<std::string> RenderControlPrintout(const models::ControlDay& day,
                                                core::Clock::TimePoint printed_at);

}  // namespace services
