#include "app/services.hpp"

#include "clients/http_client.hpp"
#include "clients/messages_client.hpp"
#include "clients/smtp_client.hpp"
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
  s.templates = std::make_shared<services::TemplateService>(pool, s.audit);
  s.dashboard = std::make_shared<services::DashboardService>(pool);
  s.reporting = std::make_shared<services::ReportingService>(pool);
  s.billing_rates = std::make_shared<services::BillingRateService>(pool, s.audit);
  s.time_entries = std::make_shared<services::TimeEntryService>(pool, s.audit);
  s.invoices = std::make_shared<services::InvoiceService>(pool, s.audit);
  s.notifications = std::make_shared<services::NotificationService>(
      pool, clients::NewCurlSmtpClient(), static_cast<std::size_t>(config.mail_queue_capacity));
  // Document files: the storage service, or a directory of the deployment's own.
  std::shared_ptr<clients::ObjectStore> storage =
      config.storage_dir.empty() || !config.supabase_url.empty()
          ? clients::NewStorageClient(clients::NewCurlClient(), config.supabase_url,
                                      config.supabase_service_key)
          : clients::NewLocalStorage(config.storage_dir);
  s.documents = std::make_shared<services::DocumentService>(pool, storage, s.audit);
  s.xrechnung = std::make_shared<services::XRechnungService>(pool, s.invoices);
  s.tenant_client = clients::NewCurlClient(
      {.guard_addresses = true, .allow_private = config.outbound_allow_private});
  if (!config.anthropic_api_key.empty()) {
    // The Messages API is the deployment's own peer: an unguarded client of its own.
    auto messages = std::make_shared<clients::MessagesClient>(
        clients::NewCurlClient(),
        clients::MessagesOptions{config.anthropic_base_url, config.anthropic_api_key,
                                 config.ai_timeout});
    // The case-law table lives in the main database.
    s.ai = std::make_shared<services::AIService>(pool, pool, messages, config.case_law_url);
    // One token per 12 seconds, bursts of 10: five calls a minute in the long run.
    s.ai_limiter = std::make_shared<middleware::TokenBucket>(1.0 / 12, 10);
  }
  s.caldav = std::make_shared<services::CalDAVService>(pool, s.tenant_client, cipher,
                                                       config.caldav_uid_host);
  s.caldav_sync = std::make_shared<jobs::CalDAVSync>(pool, s.caldav);
  return s;
}

}  // namespace app
