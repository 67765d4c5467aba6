#include "app/modules.hpp"

#include "handlers/ai_handler.hpp"
#include "handlers/appointment_handler.hpp"
#include "handlers/audit_log_handler.hpp"
#include "handlers/billing_rate_handler.hpp"
#include "handlers/calculate.hpp"
#include "handlers/caldav_handler.hpp"
#include "handlers/case_assignment_handler.hpp"
#include "handlers/case_event_handler.hpp"
#include "handlers/case_handler.hpp"
#include "handlers/conflict_handler.hpp"
#include "handlers/dashboard_handler.hpp"
#include "handlers/deadline_control_handler.hpp"
#include "handlers/deadline_handlers.hpp"
#include "handlers/deadline_rules.hpp"
#include "handlers/determine.hpp"
#include "handlers/document_handler.hpp"
#include "handlers/fee_handler.hpp"
#include "handlers/idempotency.hpp"
#include "handlers/invoice_handler.hpp"
#include "handlers/note_handler.hpp"
#include "handlers/notification_handler.hpp"
#include "handlers/party_handler.hpp"
#include "handlers/report_handler.hpp"
#include "handlers/search_handler.hpp"
#include "handlers/template_handler.hpp"
#include "handlers/tenant_handler.hpp"
#include "handlers/time_entry_handler.hpp"
#include "handlers/xrechnung_handler.hpp"

namespace app {
namespace {

using handlers::ModuleOf;

// A new resource adds its line here. The order is the route table's; services are built in
// the order their needs ask for, whatever the order here.
constexpr handlers::Module kModules[] = {
    ModuleOf<handlers::TenantHandler>(),
    ModuleOf<handlers::CaseHandler>(),
    ModuleOf<handlers::PartyHandler>(),
    ModuleOf<handlers::CaseEventHandler>(),
    ModuleOf<handlers::NoteHandler>(),
    ModuleOf<handlers::CaseAssignmentHandler>(),
    ModuleOf<handlers::DeadlineHandlers>(),
    ModuleOf<handlers::CalculateHandlers>(),
    ModuleOf<handlers::DeadlineRuleHandlers>(),
    ModuleOf<handlers::DetermineHandlers>(),
    ModuleOf<handlers::AppointmentHandler>(),
    ModuleOf<handlers::AuditLogHandler>(),
    ModuleOf<handlers::TemplateHandler>(),
    ModuleOf<handlers::DashboardHandler>(),
    ModuleOf<handlers::ReportHandler>(),
    ModuleOf<handlers::BillingRateHandler>(),
    ModuleOf<handlers::TimeEntryHandler>(),
    ModuleOf<handlers::InvoiceHandler>(),
    ModuleOf<handlers::AIHandler>(),
    ModuleOf<handlers::CalDAVHandler>(),
    ModuleOf<handlers::NotificationHandler>(),
    ModuleOf<handlers::DocumentHandler>(),
    ModuleOf<handlers::XRechnungHandler>(),
    ModuleOf<handlers::FeeHandler>(),
    ModuleOf<handlers::IdempotencyModule>(),
    ModuleOf<handlers::ConflictHandler>(),
    ModuleOf<handlers::SearchHandler>(),
    ModuleOf<handlers::DeadlineControlHandler>(),
};

}  // namespace

std::span<const handlers::Module> Modules() { return kModules; }

}  // namespace app
