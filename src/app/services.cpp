#include "app/services.hpp"

#include "clients/http_client.hpp"
#include "services/holidays.hpp"

namespace app {

handlers::Services BuildServices(const core::Config& config, std::shared_ptr<db::Pool> pool,
                                 const services::SettingsCipher& cipher) {
  handlers::Services s;
  s.config = config;
  s.pool = pool;
  s.audit = std::make_shared<services::AuditService>(pool);
  s.tenants = std::make_shared<services::TenantService>(pool, s.audit, cipher);
  s.cases = std::make_shared<services::CaseService>(pool, s.audit);
  s.parties = std::make_shared<services::PartyService>(pool, s.audit);
  s.notes = std::make_shared<services::NoteService>(pool, s.audit);
  s.assignments = std::make_shared<services::CaseAssignmentService>(pool);
  s.deadlines = std::make_shared<services::DeadlineService>(pool, s.audit);
  s.appointments = std::make_shared<services::AppointmentService>(pool, s.audit);
  // One holiday calendar (and its cache of years) for the whole process.
  auto holidays = std::make_shared<services::HolidayService>(pool);
  s.calculator = std::make_shared<services::DeadlineCalculator>(holidays);
  s.rules = std::make_shared<services::DeadlineRuleService>(pool);
  s.determine = std::make_shared<services::DetermineService>(s.rules, s.calculator);
  s.billing_rates = std::make_shared<services::BillingRateService>(pool, s.audit);
  s.time_entries = std::make_shared<services::TimeEntryService>(pool, s.audit);
  s.invoices = std::make_shared<services::InvoiceService>(pool, s.audit);
  s.xrechnung = std::make_shared<services::XRechnungService>(pool, s.invoices);
  s.tenant_client = clients::NewCurlClient(
      {.guard_addresses = true, .allow_private = config.outbound_allow_private});
  return s;
}

}  // namespace app
