#include "services/xrechnung_service.hpp"

#include "core/decimal.hpp"
#include "core/json.hpp"
#include "db/record.hpp"
#include "services/settings.hpp"
#include "services/xrechnung.hpp"

namespace services {
namespace {

using core::ErrorKind;
using core::json::Node;

// The invoice's columns that its electronic form reads; amounts and rates as their exact
// numeric text.
struct InvoiceRow {
  std::string invoice_number;
  std::string client_name;
  std::optional<std::string> client_street;
  std::optional<std::string> client_postal_code;
  std::optional<std::string> client_city;
  std::optional<std::string> client_country;
  std::optional<std::string> client_email;
  std::optional<std::string> buyer_reference;
  std::optional<std::string> vat_category;
  std::optional<std::string> vat_exemption_reason;
  core::json::Raw items;
  std::string tax_rate;
  std::optional<std::string> issued_at;
  std::optional<std::string> due_at;
  std::optional<std::string> notes;

  static constexpr auto Fields() {
    using core::json::F;
    return std::tuple{F("invoice_number", &InvoiceRow::invoice_number),
                      F("client_name", &InvoiceRow::client_name),
                      F("client_street", &InvoiceRow::client_street),
                      F("client_postal_code", &InvoiceRow::client_postal_code),
                      F("client_city", &InvoiceRow::client_city),
                      F("client_country", &InvoiceRow::client_country),
                      F("client_email", &InvoiceRow::client_email),
                      F("buyer_reference", &InvoiceRow::buyer_reference),
                      F("vat_category", &InvoiceRow::vat_category),
                      F("vat_exemption_reason", &InvoiceRow::vat_exemption_reason),
                      F("items", &InvoiceRow::items),
                      F("tax_rate", &InvoiceRow::tax_rate),
                      F("issued_at", &InvoiceRow::issued_at),
                      F("due_at", &InvoiceRow::due_at),
                      F("notes", &InvoiceRow::notes)};
  }
};

struct SettingsRow {
  core::json::Raw settings;
  static constexpr auto Fields() {
    return std::tuple{core::json::F("settings", &SettingsRow::settings)};
  }
};

const db::Query kGetInvoice{
    "xrechnung_invoice", db::Select<InvoiceRow>("FROM invoices WHERE tenant_id = $1 AND id = $2")};
const db::Query kGetSettings{"xrechnung_settings",
                             db::Select<SettingsRow>("FROM tenants WHERE id = $1")};

// A stored number in hundredths (cents, or a rate in hundredths of a percent), more places
// rounded half away from zero.
std::optional<std::int64_t> Hundredths(std::string_view text) {
  auto d = core::ParseDecimal(text);
  if (!d) return std::nullopt;
  return d->hundredths;
}

std::string Or(const std::optional<std::string>& v) { return v.value_or(std::string()); }

// The stored items in exact units; an item that is not an object, or whose amount is not a
// number, makes the list unusable.
std::optional<std::vector<xrechnung::InvoiceFacts::Item>> Items(const core::json::Raw& raw) {
  std::vector<xrechnung::InvoiceFacts::Item> out;
  if (raw.text.empty()) return out;
  auto doc = core::json::Parse(raw.text);
  if (!doc) return std::nullopt;
  if (doc->kind == Node::Kind::kNull) return out;
  if (doc->kind != Node::Kind::kArray) return std::nullopt;
  for (const auto& n : doc->items) {
    if (n.kind != Node::Kind::kObject) return std::nullopt;
    xrechnung::InvoiceFacts::Item item;
    if (const Node* d = n.Find("description"); d && d->kind == Node::Kind::kString) {
      item.description = d->text;
    }
    const Node* amount = n.Find("amount");
    if (amount == nullptr || amount->kind != Node::Kind::kNumber) return std::nullopt;
    auto cents = Hundredths(amount->text);
    if (!cents) return std::nullopt;
    item.amount_cents = *cents;
    if (const Node* m = n.Find("duration_minutes"); m && m->kind == Node::Kind::kNumber) {
      auto minutes = Hundredths(m->text);
      if (!minutes || *minutes % 100 != 0) return std::nullopt;
      item.duration_minutes = *minutes / 100;
    }
    if (const Node* r = n.Find("hourly_rate"); r && r->kind == Node::Kind::kNumber) {
      auto rate = Hundredths(r->text);
      if (!rate) return std::nullopt;
      item.hourly_rate_cents = *rate;
    }
    out.push_back(std::move(item));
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

core::Result<std::optional<XRechnungExport>> XRechnungService::Export(const Ctx&,
                                                                      const core::Uuid& tenant,
                                                                      const core::Uuid& invoice) {
  using Out = std::optional<XRechnungExport>;
  auto row = db::QueryOne<InvoiceRow>(*pool_, kGetInvoice, tenant, invoice);
  if (!row) return core::Fail(row.error().Wrap("get invoice"));
  if (!*row) return Out();
  auto settings = db::QueryOne<SettingsRow>(*pool_, kGetSettings, tenant);
  if (!settings) return core::Fail(settings.error().Wrap("get settings"));
  const InvoiceRow& r = **row;

  XRechnungExport out;
  out.invoice_number = r.invoice_number;
  xrechnung::InvoiceFacts facts;
  facts.number = r.invoice_number;
  facts.issued_at = Or(r.issued_at);
  facts.due_at = Or(r.due_at);
  facts.notes = Or(r.notes);
  facts.client_name = r.client_name;
  facts.client_street = Or(r.client_street);
  facts.client_postal_code = Or(r.client_postal_code);
  facts.client_city = Or(r.client_city);
  facts.client_country = Or(r.client_country);
  facts.client_email = Or(r.client_email);
  facts.buyer_reference = Or(r.buyer_reference);
  facts.vat_category = Or(r.vat_category);
  facts.vat_exemption_reason = Or(r.vat_exemption_reason);
  auto rate = Hundredths(r.tax_rate);
  auto items = Items(r.items);
  if (!rate || !items) {
    return core::Fail(ErrorKind::kInternal,
                      "invoice " + r.invoice_number + ": stored amounts unreadable");
  }
  facts.tax_rate_bp = *rate;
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
