#include "app/services.hpp"

#include "clients/http_client.hpp"
#include "clients/storage.hpp"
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
  // Document files: the storage service, or a directory of the deployment's own.
  std::shared_ptr<clients::ObjectStore> storage =
      config.storage_dir.empty() || !config.supabase_url.empty()
          ? clients::NewStorageClient(clients::NewCurlClient(), config.supabase_url,
                                      config.supabase_service_key)
          : clients::NewLocalStorage(config.storage_dir);
  s.documents = std::make_shared<services::DocumentService>(pool, storage, s.audit);
  s.tenant_client = clients::NewCurlClient(
      {.guard_addresses = true, .allow_private = config.outbound_allow_private});
  return s;
}

}  // namespace app
