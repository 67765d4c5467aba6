#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

// Electronic invoices in the UN/CEFACT Cross Industry Invoice syntax (D16B), as the German
// XRechnung 3.0 profile of EN 16931 wants them. The input is plain data in exact units
// (cents, ten-thousandths of a quantity, hundredths of a percent); the sums the standard
// checks are computed here, once, from the lines.
namespace services::xrechnung {

inline constexpr std::string_view kProfileId =
    "urn:cen.eu:en16931:2017#compliant#urn:xeinkauf.de:kosit:xrechnung_3.0";
inline constexpr std::string_view kInvoiceType = "380";
inline constexpr std::string_view kCreditNoteType = "381";
inline constexpr std::string_view kUnitHours = "HUR";  // time billed by the hour
inline constexpr std::string_view kUnitPiece = "C62";  // a flat amount, counted as one

struct Address {
  std::string street;
  std::string postal_code;
  std::string city;
  std::string country;  // ISO 3166-1 alpha-2
};

struct Seller {
  std::string legal_name;
  Address address;
  std::string vat_id;      // at least one of vat_id and tax_number
  std::string tax_number;  // the German Steuernummer, written with scheme "FC"
  std::string contact_name;
  std::string contact_phone;
  std::string contact_email;  // also the seller's electronic address
  std::string iban;           // compact, upper case
  std::string bic;
};

struct Buyer {
  std::string name;
  Address address;
  std::string email;      // the buyer's electronic address
  std::string reference;  // buyer reference; the Leitweg-ID of public clients
};

// VAT category: "S" standard rate, "E" exempt (reason required), "Z" zero rated.
struct VatCategory {
  std::string code;
  std::int64_t rate_bp = 0;  // percent in hundredths: 1900 is 19 %
  friend bool operator==(const VatCategory&, const VatCategory&) = default;
};

struct Line {
  std::string description;
  std::int64_t quantity_e4 = 0;  // quantity in ten-thousandths: 1.5 hours is 15000
  std::string unit_code;         // kUnitHours or kUnitPiece
  std::int64_t unit_price_cents = 0;
  std::int64_t net_cents = 0;  // the line's net amount as billed
  VatCategory vat;
};

struct Document {
  std::string number;
  std::string type_code{kInvoiceType};
  std::string issue_date;  // YYYY-MM-DD
  std::string due_date;    // YYYY-MM-DD, may be empty
  // The period the billed work was done in (YYYY-MM-DD each, either may be empty).
  std::string period_start;
  std::string period_end;
  std::string currency = "EUR";
  std::string note;
  std::string payment_terms;     // text of the payment terms, may be empty
  std::string exemption_reason;  // written on every "E" breakdown
  Seller seller;
  Buyer buyer;
  std::vector<Line> lines;
};

// One row of the VAT breakdown: all lines of one category and rate.
struct VatBreakdown {
  VatCategory vat;
  std::int64_t taxable_cents = 0;
  std::int64_t tax_cents = 0;
};

struct Totals {
  std::vector<VatBreakdown> breakdown;  // in order of first appearance among the lines
  std::int64_t line_total_cents = 0;    // sum of the lines' net amounts
  std::int64_t tax_basis_cents = 0;     // line total (no document allowances or charges)
  std::int64_t tax_total_cents = 0;     // sum of the breakdown's tax amounts
  std::int64_t grand_total_cents = 0;   // tax basis plus tax
  std::int64_t due_payable_cents = 0;   // grand total (nothing prepaid)
};

// cents × rate / 100, rounded half away from zero to the cent.
std::int64_t TaxCents(std::int64_t taxable_cents, std::int64_t rate_bp);

Totals Summarize(const std::vector<Line>& lines);

// "123.45", "-0.05": cents as a decimal amount.
std::string FormatCents(std::int64_t cents);

// What an invoice record holds for its electronic form, in exact units.
struct InvoiceFacts {
  struct Item {
    std::string description;
    std::int64_t duration_minutes = 0;  // time billed by the hour when above 0
    std::int64_t hourly_rate_cents = 0;
    std::int64_t amount_cents = 0;
  };
  std::string number;
  std::string issued_at;  // YYYY-MM-DD or empty
  std::string due_at;     // YYYY-MM-DD or empty
  std::string notes;
  std::string work_from;  // first and last day of the billed time entries, or empty
  std::string work_to;
  std::string client_name;
  std::string client_street;
  std::string client_postal_code;
  std::string client_city;
  std::string client_country;
  std::string client_email;
  std::string buyer_reference;
  std::int64_t tax_rate_bp = 0;
  std::string vat_category;  // "E" or "Z" for a rate of 0; empty means "E"
  std::string vat_exemption_reason;
  std::vector<Item> items;
};

// The seller as the tenant settings hold it (services::InvoicingSettings), decoupled so that
// the writer knows nothing of the settings document.
struct SellerFacts {
  Seller seller;
  std::int64_t payment_terms_days = -1;  // -1: not given
};

// The document for an invoice, or the names of the members it lacks ("client_city",
// "invoicing.iban"), in a fixed order; the document is only built when none is missing.
struct Built {
  Document document;
  std::vector<std::string> missing;
};
Built BuildDocument(const InvoiceFacts& invoice, const SellerFacts& seller);

// The document as XML text; kInvalid when a line has no VAT category or the document no
// lines (both would give a document that no recipient accepts).
core::Result<std::string> Write(const Document& doc);

}  // namespace services::xrechnung
