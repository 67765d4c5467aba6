#include "handlers/invoice_handler.hpp"

#include "core/context.hpp"
#include "handlers/helpers.hpp"
#include "handlers/module.hpp"
#include "services/xrechnung_service.hpp"

namespace handlers {
namespace {

constexpr std::size_t kMaxNameLength = 500;
constexpr std::size_t kMaxTextLength = 10000;

struct InvoiceList {
  std::optional<std::vector<models::Invoice>> invoices;
  static constexpr auto Fields() {
    using T = InvoiceList;
    return std::tuple{TARVO_FIELD(invoices)};
  }
};

struct StatusInput {
  std::string status;
  static constexpr auto Fields() {
    using T = StatusInput;
    return std::tuple{TARVO_FIELD(status)};
  }
};

// The checks that creation and update share, on the members present: "" when acceptable.
std::string CommonError(const std::optional<std::string>& client_name,
                        const std::optional<std::string>& client_address,
                        const std::optional<std::vector<models::InvoiceItem>>& items,
                        const std::optional<core::Decimal>& tax_rate,
                        const core::json::Checked<core::Date>& issued_at,
                        const core::json::Checked<core::Date>& due_at,
                        const std::optional<std::string>& notes) {
  if (tax_rate) {
    if (*tax_rate < core::Decimal{} || *tax_rate > core::Decimal::Units(100)) {
      return "tax_rate must be between 0 and 100";
    }
    if (!tax_rate->fits) return "tax_rate must have at most two decimals";
  }
  if (items) {
    for (const auto& item : *items) {
      // Lines may be credits: their amounts and rates may be negative.
      for (auto msg : {MoneyError("amount", item.amount, core::kMaxItemAmount, true),
                       MoneyError("hourly_rate", item.hourly_rate, core::kMaxHourlyRate, true)}) {
        if (!msg.empty()) return msg;
      }
      if (auto msg = ValidateStringLength("description", item.description, kMaxTextLength);
          !msg.empty()) {
        return msg;
      }
      if (item.vv) {
        if (auto msg = ValidateStringLength("vv", *item.vv, kMaxNameLength); !msg.empty()) {
          return msg;
        }
      }
      if (item.rate && !item.rate->fits) return "rate must have at most two decimals";
    }
  }
  if (auto msg = FirstRefusal(issued_at, due_at); !msg.empty()) return std::string(msg);
  const std::pair<std::string_view, const std::optional<std::string>*> texts[] = {
      {"client_name", &client_name}, {"client_address", &client_address}, {"notes", &notes}};
  for (const auto& [name, value] : texts) {
    if (!*value) continue;
    const std::size_t max = name == "client_name" ? kMaxNameLength : kMaxTextLength;
    if (auto msg = ValidateStringLength(name, **value, max); !msg.empty()) return msg;
  }
  return {};
}

// The members that only the electronic form reads, on creation and update: "" when
// acceptable.
template <class In>
std::string ElectronicError(const In& in) {
  const std::pair<std::string_view, const std::optional<std::string>*> texts[] = {
      {"client_street", &in.client_street}, {"client_postal_code", &in.client_postal_code},
      {"client_city", &in.client_city},     {"client_country", &in.client_country},
      {"client_email", &in.client_email},   {"buyer_reference", &in.buyer_reference},
      {"vat_category", &in.vat_category},   {"vat_exemption_reason", &in.vat_exemption_reason}};
  for (const auto& [name, value] : texts) {
    if (!*value) continue;
    if (auto msg = ValidateStringLength(name, **value, kMaxNameLength); !msg.empty()) return msg;
  }
  auto checked =
      services::CheckElectronicInvoiceMembers(in.client_country, in.client_email, in.vat_category);
  return checked ? std::string() : checked.error().message();
}

}  // namespace

core::Status InvoiceHandler::List(Call& c) {
  std::optional<core::Uuid> case_id;
  if (std::string v = c.r.Query("case_id"); !v.empty()) {
    auto id = core::ParseUUID(v);
    if (!id) return Invalid("invalid case_id");
    case_id = *id;
  }
  auto list = svc_->List(c.r.ctx, c.tenant, case_id, c.r.Query("status"));
  if (!list) return InternalError("failed to list invoices", list.error());
  WriteJSON(c.w, 200, InvoiceList{OrNull(std::move(*list))});
  return {};
}

core::Status InvoiceHandler::Get(Call& c) {
  auto invoice = svc_->GetByID(c.r.ctx, c.tenant, c.id);
  if (!invoice) return InternalError("failed to get invoice", invoice.error());
  if (!*invoice) return NotFound("invoice not found");
  WriteJSON(c.w, 200, **invoice);
  return {};
}

core::Status InvoiceHandler::Create(Call& c) {
  models::CreateInvoiceInput in;
  if (!DecodeBody(c.r, in)) return Invalid("invalid JSON body");
  if (in.client_name.empty()) return Invalid("client_name is required");
  if (!in.case_id || in.case_id->IsNil()) return Invalid("case_id is required");
  if (auto msg = CommonError(in.client_name, in.client_address, in.items, in.tax_rate, in.issued_at,
                             in.due_at, in.notes);
      !msg.empty()) {
    return Invalid(msg);
  }
  if (auto msg = ElectronicError(in); !msg.empty()) return Invalid(msg);
  auto user = core::UserFromContext(c.r.ctx);
  if (!user) return Unauthorized("unauthorized");
  auto invoice = svc_->Create(c.r.ctx, c.tenant, *user, in);
  if (!invoice) {
    // Refusals name what was wrong (an unknown case, a time entry it cannot bill).
    if (invoice.error().kind() == core::ErrorKind::kInvalid) {
      return Invalid(invoice.error().message());
    }
    return InternalError("failed to create invoice", invoice.error());
  }
  WriteJSON(c.w, 201, *invoice);
  return {};
}

core::Status InvoiceHandler::Update(Call& c) {
  models::UpdateInvoiceInput in;
  if (!DecodeBody(c.r, in)) return Invalid("invalid JSON body");
  if (in.client_name && in.client_name->empty()) {
    return Invalid("client_name is required");
  }
  if (auto msg = CommonError(in.client_name, in.client_address, in.items, in.tax_rate, in.issued_at,
                             in.due_at, in.notes);
      !msg.empty()) {
    return Invalid(msg);
  }
  if (auto msg = ElectronicError(in); !msg.empty()) return Invalid(msg);
  auto invoice = svc_->Update(c.r.ctx, c.tenant, c.id, in);
  if (!invoice) return Refusal(invoice.error(), "failed to update invoice");
  WriteJSON(c.w, 200, *invoice);
  return {};
}

core::Status InvoiceHandler::UpdateStatus(Call& c) {
  StatusInput in;
  if (!DecodeBody(c.r, in)) return Invalid("invalid JSON body");
  if (in.status.empty()) return Invalid("status is required");
  if (auto msg = ValidateStringLength("status", in.status, kMaxNameLength); !msg.empty()) {
    return Invalid(msg);
  }
  auto invoice = svc_->UpdateStatus(c.r.ctx, c.tenant, c.id, in.status);
  if (!invoice) return Refusal(invoice.error(), "failed to update invoice status");
  WriteJSON(c.w, 200, *invoice);
  return {};
}

void InvoiceHandler::Provide(ServiceRegistry& s) {
  s.Provide<services::InvoiceService, db::Pool, services::AuditService, services::FeeService>();
}

void InvoiceHandler::Register(Routes& routes, const ServiceRegistry& s) {
  routes.Tag("invoices", "Invoices to clients, from draft to paid");
  using models::Invoice;
  auto h = std::make_shared<InvoiceHandler>(s.Get<services::InvoiceService>());
  constexpr auto kTen = Scope::kTenant;
  constexpr auto kBilling = auth::Permission::kManageBilling;
  routes.Add({"GET", "/api/invoices", kTen, kBilling}, h, &InvoiceHandler::List)
      .Id("listInvoices")
      .Description("The tenant's invoices, newest first, filtered by status or case.")
      .Summary("The tenant's invoices, newest first")
      .Query("case_id", "string", "only invoices of this case", "uuid")
      .QueryOneOf("status", "only invoices with this status", models::kInvoiceStatusTexts)
      .Answer<InvoiceList>(200, "the invoices (null for none)");
  routes.Add({"GET", "/api/invoices/{id}", kTen, kBilling}, h, &InvoiceHandler::Get)
      .Id("getInvoice")
      .Description("The invoice with its items and amounts.")
      .Versioned()
      .Summary("One invoice")
      .Answer<Invoice>(200, "the invoice")
      .Errors({{404, "invoice not found"}});
  routes.Add({"POST", "/api/invoices", kTen, kBilling}, h, &InvoiceHandler::Create)
      .Id("createInvoice")
      .Description(
          "Creates a draft invoice with the next invoice number of the year; the amounts follow "
          "from the items and the tax rate, the time entries listed are marked billed on it (and "
          "become its items when none are given), and a fee calculation adds its lines.")
      .Required({"case_id", "client_name"})
      .MaxLength("client_name", kMaxNameLength)
      .MaxLength("client_address", kMaxTextLength)
      .MaxLength("notes", kMaxTextLength)
      .MaxLength("items.description", kMaxTextLength)
      .Format("client_email", "email")
      .OneOf("vat_category", {"", "E", "Z"})
      .Versioned()
      .Summary(
          "Create a draft invoice with its number; listed time entries become billed, and "
          "without items each becomes an item; fees (a fee calculation) add its lines and set "
          "the tax rate")
      .Body<models::CreateInvoiceInput>("client_name and case_id are required")
      .Answer<Invoice>(201, "the new invoice");
  routes.Add({"PUT", "/api/invoices/{id}", kTen, kBilling}, h, &InvoiceHandler::Update)
      .Id("updateInvoice")
      .Description(
          "Changes the members given of a draft; items given replace the list and the amounts.")
      .AllOptional()
      .MaxLength("client_name", kMaxNameLength)
      .MaxLength("client_address", kMaxTextLength)
      .MaxLength("notes", kMaxTextLength)
      .MaxLength("items.description", kMaxTextLength)
      .Format("client_email", "email")
      .OneOf("vat_category", {"", "E", "Z"})
      .Versioned()
      .Summary("Change a draft invoice")
      .Body<models::UpdateInvoiceInput>()
      .Answer<Invoice>(200, "the changed invoice");
  routes
      .Add({"PATCH", "/api/invoices/{id}/status", kTen, kBilling}, h, &InvoiceHandler::UpdateStatus)
      .Id("updateInvoiceStatus")
      .Description(
          "Moves the invoice on: a draft to sent or cancelled, a sent invoice to paid or "
          "cancelled; paid and cancelled are final.")
      .Required({"status"})
      .OneOf("status", {"sent", "paid", "cancelled"})
      .Versioned()
      .Summary(
          "Move an invoice on: draft to sent or cancelled, sent to paid or cancelled; a "
          "cancelled invoice's time entries become billable again")
      .Body<StatusInput>()
      .Answer<Invoice>(200, "the invoice with its new status");
}

}  // namespace handlers
