#include "services/xrechnung.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <pugixml.hpp>

#include "core/time.hpp"
#include "core/utf8.hpp"

namespace services::xrechnung {
namespace {

using core::ErrorKind;

constexpr const char* kNsRsm = "urn:un:unece:uncefact:data:standard:CrossIndustryInvoice:100";
constexpr const char* kNsRam =
    "urn:un:unece:uncefact:data:standard:ReusableAggregateBusinessInformationEntity:100";
constexpr const char* kNsUdt = "urn:un:unece:uncefact:data:standard:UnqualifiedDataType:100";
constexpr const char* kNsQdt = "urn:un:unece:uncefact:data:standard:QualifiedDataType:100";
constexpr const char* kSepaCreditTransfer = "58";

// Text as XML 1.0 can carry it: control characters other than tab, line feed and carriage
// return, and the non-characters U+FFFE and U+FFFF, have no form there (not even as
// references) and are dropped, as are bytes that are not UTF-8, so that a stray one in a
// description cannot void the document.
std::string Clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = core::Utf8SequenceLength(s, i);
    if (n == 0) {
      ++i;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    bool control = n == 1 && c < 0x20 && c != '\t' && c != '\n' && c != '\r';
    bool nonchar = n == 3 && c == 0xEF && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
                   (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xBE;
    if (!control && !nonchar) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// Digits of a fixed-point number with `scale` decimals, trailing zero decimals dropped
// unless `keep` decimals must stay.
std::string FixedPoint(std::int64_t v, int scale, int keep) {
  bool negative = v < 0;
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  std::uint64_t unit = 1;
  for (int i = 0; i < scale; ++i) unit *= 10;
  std::string frac = fmt::format("{:0{}}", u % unit, scale);
  while (static_cast<int>(frac.size()) > keep && frac.back() == '0') frac.pop_back();
  std::string out = negative ? "-" : "";
  out += std::to_string(u / unit);
  if (!frac.empty()) out += "." + frac;
  return out;
}

std::string Rate(std::int64_t rate_bp) { return FixedPoint(rate_bp, 2, 0); }

// "2026-01-15" as the format 102 date "20260115".
std::string Date102(std::string_view iso) {
  std::string out;
  for (char c : iso) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

// A child element with text; empty text gives no element, as optional elements must not
// be written empty.
pugi::xml_node Text(pugi::xml_node parent, const char* name, std::string_view text) {
  if (text.empty()) return {};
  auto node = parent.append_child(name);
  node.text().set(Clean(text).c_str());
  return node;
}

void Amount(pugi::xml_node parent, const char* name, std::int64_t cents,
            const char* currency = nullptr) {
  auto node = parent.append_child(name);
  if (currency != nullptr) node.append_attribute("currencyID") = currency;
  node.text().set(FormatCents(cents).c_str());
}

void DateTime(pugi::xml_node parent, const char* name, std::string_view iso) {
  auto s = parent.append_child(name).append_child("udt:DateTimeString");
  s.append_attribute("format") = "102";
  s.text().set(Date102(iso).c_str());
}

void PostalAddress(pugi::xml_node party, const Address& a) {
  auto node = party.append_child("ram:PostalTradeAddress");
  Text(node, "ram:PostcodeCode", a.postal_code);
  Text(node, "ram:LineOne", a.street);
  Text(node, "ram:CityName", a.city);
  Text(node, "ram:CountryID", a.country);
}

void ElectronicAddress(pugi::xml_node party, std::string_view email) {
  if (email.empty()) return;
  auto id = party.append_child("ram:URIUniversalCommunication").append_child("ram:URIID");
  id.append_attribute("schemeID") = "EM";
  id.text().set(Clean(email).c_str());
}

void TaxRegistration(pugi::xml_node party, const char* scheme, std::string_view id) {
  if (id.empty()) return;
  auto node = party.append_child("ram:SpecifiedTaxRegistration").append_child("ram:ID");
  node.append_attribute("schemeID") = scheme;
  node.text().set(Clean(id).c_str());
}

void SellerParty(pugi::xml_node agreement, const Seller& s) {
  auto party = agreement.append_child("ram:SellerTradeParty");
  Text(party, "ram:Name", s.legal_name);
  if (!s.contact_name.empty() || !s.contact_phone.empty() || !s.contact_email.empty()) {
    auto contact = party.append_child("ram:DefinedTradeContact");
    Text(contact, "ram:PersonName", s.contact_name);
    if (!s.contact_phone.empty()) {
      Text(contact.append_child("ram:TelephoneUniversalCommunication"), "ram:CompleteNumber",
           s.contact_phone);
    }
    if (!s.contact_email.empty()) {
      Text(contact.append_child("ram:EmailURIUniversalCommunication"), "ram:URIID",
           s.contact_email);
    }
  }
  PostalAddress(party, s.address);
  ElectronicAddress(party, s.contact_email);
  TaxRegistration(party, "FC", s.tax_number);
  TaxRegistration(party, "VA", s.vat_id);
}

void BuyerParty(pugi::xml_node agreement, const Buyer& b) {
  auto party = agreement.append_child("ram:BuyerTradeParty");
  Text(party, "ram:Name", b.name);
  PostalAddress(party, b.address);
  ElectronicAddress(party, b.email);
}

void LineItem(pugi::xml_node tx, std::size_t index, const Line& line) {
  auto item = tx.append_child("ram:IncludedSupplyChainTradeLineItem");
  item.append_child("ram:AssociatedDocumentLineDocument")
      .append_child("ram:LineID")
      .text()
      .set(std::to_string(index + 1).c_str());
  Text(item.append_child("ram:SpecifiedTradeProduct"), "ram:Name", line.description);
  // A price is never negative: a credit line carries its sign in the quantity.
  const bool credit = line.unit_price_cents < 0;
  Amount(item.append_child("ram:SpecifiedLineTradeAgreement")
             .append_child("ram:NetPriceProductTradePrice"),
         "ram:ChargeAmount", credit ? -line.unit_price_cents : line.unit_price_cents);
  auto qty = item.append_child("ram:SpecifiedLineTradeDelivery").append_child("ram:BilledQuantity");
  qty.append_attribute("unitCode") = line.unit_code.c_str();
  qty.text().set(FixedPoint(credit ? -line.quantity_e4 : line.quantity_e4, 4, 0).c_str());
  auto settlement = item.append_child("ram:SpecifiedLineTradeSettlement");
  auto tax = settlement.append_child("ram:ApplicableTradeTax");
  Text(tax, "ram:TypeCode", "VAT");
  Text(tax, "ram:CategoryCode", line.vat.code);
  Text(tax, "ram:RateApplicablePercent", Rate(line.vat.rate_bp));
  Amount(settlement.append_child("ram:SpecifiedTradeSettlementLineMonetarySummation"),
         "ram:LineTotalAmount", line.net_cents);
}

struct StringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, std::size_t size) override {
    out.append(static_cast<const char*>(data), size);
  }
};

}  // namespace

std::int64_t TaxCents(std::int64_t taxable_cents, std::int64_t rate_bp) {
  // Exact: the product is in 1/10000 of a cent, in 128 bits since a stored subtotal may reach
  // 10^17 cents; the remainder decides the rounding.
  const __int128 n = static_cast<__int128>(taxable_cents) * rate_bp;
  __int128 q = n / 10000, r = n % 10000;
  if (2 * (r < 0 ? -r : r) >= 10000) q += n < 0 ? -1 : 1;
  return static_cast<std::int64_t>(q);
}

Totals Summarize(const std::vector<Line>& lines) {
  Totals t;
  for (const auto& line : lines) {
    t.line_total_cents += line.net_cents;
    auto it = std::find_if(t.breakdown.begin(), t.breakdown.end(),
                           [&](const VatBreakdown& b) { return b.vat == line.vat; });
    if (it == t.breakdown.end()) it = t.breakdown.insert(t.breakdown.end(), {line.vat, 0, 0});
    it->taxable_cents += line.net_cents;
  }
  for (auto& b : t.breakdown) {
    b.tax_cents = TaxCents(b.taxable_cents, b.vat.rate_bp);
    t.tax_total_cents += b.tax_cents;
  }
  t.tax_basis_cents = t.line_total_cents;
  t.grand_total_cents = t.tax_basis_cents + t.tax_total_cents;
  t.due_payable_cents = t.grand_total_cents;
  return t;
}

namespace {

// a / b rounded half away from zero (b > 0).
std::int64_t RoundedDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b, r = a % b;
  if (2 * std::llabs(r) >= b) q += a < 0 ? -1 : 1;
  return q;
}

std::string AddDays(std::string_view iso, std::int64_t days) {
  auto d = core::ParseCalendarDate(iso);
  if (!d) return {};
  std::chrono::year_month_day due{std::chrono::sys_days{*d} + std::chrono::days{days}};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(due.year()),
                     static_cast<unsigned>(due.month()), static_cast<unsigned>(due.day()));
}

std::string GermanDate(std::string_view iso) {
  if (iso.size() != 10) return std::string(iso);
  return fmt::format("{}.{}.{}", iso.substr(8, 2), iso.substr(5, 2), iso.substr(0, 4));
}

}  // namespace

Built BuildDocument(const InvoiceFacts& inv, const SellerFacts& facts) {
  Built out;
  auto need = [&](bool present, std::string_view name) {
    if (!present) out.missing.emplace_back(name);
  };
  const Seller& s = facts.seller;
  need(!s.legal_name.empty(), "invoicing.legal_name");
  need(!s.address.street.empty(), "invoicing.street");
  need(!s.address.postal_code.empty(), "invoicing.postal_code");
  need(!s.address.city.empty(), "invoicing.city");
  need(!s.address.country.empty(), "invoicing.country");
  // Either identifier serves; the VAT identifier is the one named.
  need(!s.vat_id.empty() || !s.tax_number.empty(), "invoicing.vat_id");
  need(!s.contact_name.empty(), "invoicing.contact_name");
  need(!s.contact_phone.empty(), "invoicing.contact_phone");
  need(!s.contact_email.empty(), "invoicing.contact_email");
  need(!s.iban.empty(), "invoicing.iban");

  need(!inv.issued_at.empty(), "issued_at");
  // A due date, given or following from the payment terms.
  need(!inv.due_at.empty() || facts.payment_terms_days >= 0, "due_at");
  need(!inv.client_name.empty(), "client_name");
  need(!inv.client_street.empty(), "client_street");
  need(!inv.client_postal_code.empty(), "client_postal_code");
  need(!inv.client_city.empty(), "client_city");
  need(!inv.client_country.empty(), "client_country");
  need(!inv.client_email.empty(), "client_email");
  need(!inv.buyer_reference.empty(), "buyer_reference");
  need(!inv.items.empty(), "items");
  VatCategory vat{"S", inv.tax_rate_bp};
  if (inv.tax_rate_bp == 0) {
    vat.code = inv.vat_category == "Z" ? "Z" : "E";
    need(vat.code != "E" || !inv.vat_exemption_reason.empty(), "vat_exemption_reason");
  }
  if (!out.missing.empty()) return out;

  Document& d = out.document;
  d.number = inv.number;
  d.issue_date = inv.issued_at;
  d.due_date = inv.due_at.empty() ? AddDays(inv.issued_at, facts.payment_terms_days) : inv.due_at;
  // The terms say what the due date says: the invoice's own date wins over the firm's terms.
  if (!inv.due_at.empty()) {
    d.payment_terms = "Zahlbar ohne Abzug bis zum " + GermanDate(d.due_date) + ".";
  } else if (facts.payment_terms_days == 0) {
    d.payment_terms = "Zahlbar sofort ohne Abzug.";
  } else {
    d.payment_terms =
        fmt::format("Zahlbar innerhalb von {} Tagen ohne Abzug.", facts.payment_terms_days);
  }
  d.note = inv.notes;
  d.period_start = inv.work_from;
  d.period_end = inv.work_to;
  if (vat.code == "E") d.exemption_reason = inv.vat_exemption_reason;
  d.seller = s;
  d.buyer = {inv.client_name,
             {inv.client_street, inv.client_postal_code, inv.client_city, inv.client_country},
             inv.client_email,
             inv.buyer_reference};
  for (const auto& item : inv.items) {
    Line line{item.description,  10000, std::string(kUnitPiece), item.amount_cents,
              item.amount_cents, vat};
    if (item.duration_minutes > 0) {
      line.unit_code = kUnitHours;
      line.quantity_e4 = RoundedDiv(item.duration_minutes * 10000, 60);
      line.unit_price_cents = item.hourly_rate_cents != 0
                                  ? item.hourly_rate_cents
                                  : RoundedDiv(item.amount_cents * 60, item.duration_minutes);
    }
    d.lines.push_back(std::move(line));
  }
  return out;
}

std::string FormatCents(std::int64_t cents) { return FixedPoint(cents, 2, 2); }

core::Result<std::string> Write(const Document& doc) {
  if (doc.lines.empty()) return core::Fail(ErrorKind::kInvalid, "invoice has no lines");
  for (const auto& line : doc.lines) {
    if (line.vat.code.empty()) return core::Fail(ErrorKind::kInvalid, "line without VAT category");
  }
  const Totals totals = Summarize(doc.lines);
  const char* currency = doc.currency.c_str();

  pugi::xml_document xml;
  auto decl = xml.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  auto root = xml.append_child("rsm:CrossIndustryInvoice");
  root.append_attribute("xmlns:rsm") = kNsRsm;
  root.append_attribute("xmlns:ram") = kNsRam;
  root.append_attribute("xmlns:qdt") = kNsQdt;
  root.append_attribute("xmlns:udt") = kNsUdt;

  auto context = root.append_child("rsm:ExchangedDocumentContext");
  Text(context.append_child("ram:GuidelineSpecifiedDocumentContextParameter"), "ram:ID",
       kProfileId);

  auto header = root.append_child("rsm:ExchangedDocument");
  Text(header, "ram:ID", doc.number);
  Text(header, "ram:TypeCode", doc.type_code);
  DateTime(header, "ram:IssueDateTime", doc.issue_date);
  if (!doc.note.empty()) Text(header.append_child("ram:IncludedNote"), "ram:Content", doc.note);

  auto tx = root.append_child("rsm:SupplyChainTradeTransaction");
  for (std::size_t i = 0; i < doc.lines.size(); ++i) LineItem(tx, i, doc.lines[i]);

  auto agreement = tx.append_child("ram:ApplicableHeaderTradeAgreement");
  Text(agreement, "ram:BuyerReference", doc.buyer.reference);
  SellerParty(agreement, doc.seller);
  BuyerParty(agreement, doc.buyer);

  tx.append_child("ram:ApplicableHeaderTradeDelivery");

  auto settlement = tx.append_child("ram:ApplicableHeaderTradeSettlement");
  Text(settlement, "ram:PaymentReference", doc.number);
  Text(settlement, "ram:InvoiceCurrencyCode", doc.currency);
  if (!doc.seller.iban.empty()) {
    auto means = settlement.append_child("ram:SpecifiedTradeSettlementPaymentMeans");
    Text(means, "ram:TypeCode", kSepaCreditTransfer);
    Text(means.append_child("ram:PayeePartyCreditorFinancialAccount"), "ram:IBANID",
         doc.seller.iban);
    if (!doc.seller.bic.empty()) {
      Text(means.append_child("ram:PayeeSpecifiedCreditorFinancialInstitution"), "ram:BICID",
           doc.seller.bic);
    }
  }
  for (const auto& b : totals.breakdown) {
    auto tax = settlement.append_child("ram:ApplicableTradeTax");
    Amount(tax, "ram:CalculatedAmount", b.tax_cents);
    Text(tax, "ram:TypeCode", "VAT");
    if (b.vat.code == "E") Text(tax, "ram:ExemptionReason", doc.exemption_reason);
    Amount(tax, "ram:BasisAmount", b.taxable_cents);
    Text(tax, "ram:CategoryCode", b.vat.code);
    Text(tax, "ram:RateApplicablePercent", Rate(b.vat.rate_bp));
  }
  if (!doc.period_start.empty() || !doc.period_end.empty()) {
    auto period = settlement.append_child("ram:BillingSpecifiedPeriod");
    if (!doc.period_start.empty()) DateTime(period, "ram:StartDateTime", doc.period_start);
    if (!doc.period_end.empty()) DateTime(period, "ram:EndDateTime", doc.period_end);
  }
  if (!doc.payment_terms.empty() || !doc.due_date.empty()) {
    auto terms = settlement.append_child("ram:SpecifiedTradePaymentTerms");
    Text(terms, "ram:Description", doc.payment_terms);
    if (!doc.due_date.empty()) DateTime(terms, "ram:DueDateDateTime", doc.due_date);
  }
  auto sums = settlement.append_child("ram:SpecifiedTradeSettlementHeaderMonetarySummation");
  Amount(sums, "ram:LineTotalAmount", totals.line_total_cents);
  Amount(sums, "ram:TaxBasisTotalAmount", totals.tax_basis_cents);
  Amount(sums, "ram:TaxTotalAmount", totals.tax_total_cents, currency);
  Amount(sums, "ram:GrandTotalAmount", totals.grand_total_cents);
  Amount(sums, "ram:DuePayableAmount", totals.due_payable_cents);

  StringWriter out;
  xml.save(out, "  ", pugi::format_indent, pugi::encoding_utf8);
  return std::move(out.out);
}

}  // namespace services::xrechnung
