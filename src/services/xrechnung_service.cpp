#include "services/xrechnung_service.hpp"

#include "core/json.hpp"
#include "db/record.hpp"
#include "models/invoice.hpp"
#include "services/settings.hpp"
#include "services/xrechnung.hpp"

namespace services {
namespace {

using core::ErrorKind;
using core::json::Node;

struct SettingsRow {
  core::json::Raw settings;
  static constexpr auto Fields() {
    using T = SettingsRow;
    return std::tuple{TARVO_FIELD(settings)};
  }
};

const db::Query kGetSettings{"xrechnung_settings",
                             db::Select<SettingsRow>("FROM tenants WHERE id = $1")};

// The first and last day of the work an invoice bills through its time entries.
struct WorkPeriod {
  std::optional<std::string> work_from;
  std::optional<std::string> work_to;
  static constexpr auto Fields() {
    using T = WorkPeriod;
    return std::tuple{TARVO_FIELD(work_from), TARVO_FIELD(work_to)};
  }
};

const db::Query kWorkPeriod{"xrechnung_work_period",
                            "SELECT min(date) AS work_from, max(date) AS work_to "
                            "FROM time_entries WHERE tenant_id = $1 AND invoice_id = $2"};

std::string Or(const std::optional<std::string>& v) { return v.value_or(std::string()); }
std::string Or(const std::optional<core::Date>& v) { return v ? v->ToString() : std::string(); }

// The stored items in exact units; nullopt when the stored list does not decode.
std::optional<std::vector<xrechnung::InvoiceFacts::Item>> Items(const core::json::Raw& raw) {
  std::vector<xrechnung::InvoiceFacts::Item> out;
  if (raw.text.empty()) return out;
  auto doc = core::json::Parse(raw.text);
  if (!doc) return std::nullopt;
  if (doc->kind == Node::Kind::kNull) return out;
  std::vector<models::InvoiceItem> items;
  if (!core::json::DecodeValue(*doc, items)) return std::nullopt;
  for (const auto& item : items) {
    out.push_back({item.description, item.duration_minutes, item.hourly_rate.hundredths,
                   item.amount.hundredths});
  }
  return out;
}

xrechnung::SellerFacts Seller(const InvoicingSettings& s) {
  xrechnung::SellerFacts out;
  out.seller = {.legal_name = s.legal_name,
                .address = {s.street, s.postal_code, s.city, s.country},
                .vat_id = s.vat_id,
                .tax_number = s.tax_number,
                .contact_name = s.contact_name,
                .contact_phone = s.contact_phone,
                .contact_email = s.contact_email,
                .iban = s.iban,
                .bic = s.bic};
  out.payment_terms_days = s.payment_terms_days.value_or(-1);
  return out;
}

}  // namespace

core::Status CheckElectronicInvoiceMembers(const std::optional<std::string>& client_country,
                                           const std::optional<std::string>& client_email,
                                           const std::optional<std::string>& vat_category) {
  // Empty texts stand for a field left blank.
  if (client_country && !client_country->empty() && !IsCountryCode(*client_country)) {
    return core::Fail(ErrorKind::kInvalid, "invalid client_country");
  }
  if (client_email && !client_email->empty() && !IsEmailAddress(*client_email)) {
    return core::Fail(ErrorKind::kInvalid, "invalid client_email");
  }
  if (vat_category && !vat_category->empty() && *vat_category != "E" && *vat_category != "Z") {
    return core::Fail(ErrorKind::kInvalid, "invalid vat_category");
  }
  return {};
}

core::Result<std::optional<XRechnungExport>> XRechnungService::Export(const Ctx& ctx,
                                                                      const core::Uuid& tenant,
                                                                      const core::Uuid& invoice) {
  using Out = std::optional<XRechnungExport>;
  auto found = invoices_->GetByID(ctx, tenant, invoice);
  if (!found) return core::Fail(found.error());
  if (!*found) return Out();
  auto settings = db::QueryOne<SettingsRow>(*pool_, kGetSettings, tenant);
  if (!settings) return core::Fail(settings.error().Wrap("get settings"));
  const models::Invoice& r = **found;
  auto period = db::QueryOne<WorkPeriod>(*pool_, kWorkPeriod, tenant, invoice);
  if (!period) return core::Fail(period.error().Wrap("get work period"));

  XRechnungExport out;
  out.invoice_number = r.invoice_number;
  xrechnung::InvoiceFacts facts;
  facts.number = r.invoice_number;
  facts.issued_at = Or(r.issued_at);
  facts.due_at = Or(r.due_at);
  facts.notes = Or(r.notes);
  if (*period) {
    facts.work_from = Or((*period)->work_from);
    facts.work_to = Or((*period)->work_to);
  }
  facts.client_name = r.client_name;
  facts.client_street = Or(r.client_street);
  facts.client_postal_code = Or(r.client_postal_code);
  facts.client_city = Or(r.client_city);
  facts.client_country = Or(r.client_country);
  facts.client_email = Or(r.client_email);
  facts.buyer_reference = Or(r.buyer_reference);
  facts.vat_category = Or(r.vat_category);
  facts.vat_exemption_reason = Or(r.vat_exemption_reason);
  facts.tax_rate_bp = r.tax_rate.hundredths;
  auto items = Items(r.items);
  if (!items) {
    return core::Fail(ErrorKind::kInternal,
                      "invoice " + r.invoice_number + ": stored items unreadable");
  }
  facts.items = std::move(*items);

  auto built = xrechnung::BuildDocument(
      facts, Seller(ReadInvoicingSettings(*settings ? (*settings)->settings.text : "")));
  if (!built.missing.empty()) {
    out.missing = std::move(built.missing);
    return Out(std::move(out));
  }
  auto xml = xrechnung::Write(built.document);
  if (!xml) return core::Fail(xml.error().Wrap("write xrechnung"));
  out.xml = std::move(*xml);
  return Out(std::move(out));
}

}  // namespace services
