#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/decimal.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace models {

// A bill to a client for work on one case. Amounts are exact to the cent: subtotal is the
// sum of the items, tax_amount the subtotal at tax_rate percent rounded half away from zero,
// total their sum.
struct Invoice {
  core::Uuid id;
  core::Uuid tenant_id;
  core::Uuid case_id;
  std::string invoice_number;
  std::string client_name;
  std::optional<std::string> client_address;
  // The list of InvoiceItem as stored (JSON null for an invoice made without items).
  core::json::Raw items;
  core::Decimal subtotal;
  core::Decimal tax_rate;
  core::Decimal tax_amount;
  core::Decimal total;
  std::string status;
  std::optional<std::string> issued_at;
  std::optional<std::string> due_at;
  std::optional<core::Timestamp> paid_at;
  std::optional<std::string> notes;
  // What the electronic form needs beyond the above: the buyer's postal and electronic
  // address, the buyer's reference (Leitweg-ID), and for a rate of 0 the VAT category
  // ("E" exempt, "Z" zero rated) with the exemption's reason.
  std::optional<std::string> client_street;
  std::optional<std::string> client_postal_code;
  std::optional<std::string> client_city;
  std::optional<std::string> client_country;
  std::optional<std::string> client_email;
  std::optional<std::string> buyer_reference;
  std::optional<std::string> vat_category;
  std::optional<std::string> vat_exemption_reason;
  core::Uuid created_by;
  core::Timestamp created_at;
  core::Timestamp updated_at;

  static constexpr auto Fields() {
    using core::json::F;
    using core::json::kOmitEmpty;
    return std::tuple{F("id", &Invoice::id),
                      F("tenant_id", &Invoice::tenant_id),
                      F("case_id", &Invoice::case_id),
                      F("invoice_number", &Invoice::invoice_number),
                      F("client_name", &Invoice::client_name),
                      F("client_address", &Invoice::client_address, kOmitEmpty),
                      F("items", &Invoice::items),
                      F("subtotal", &Invoice::subtotal),
                      F("tax_rate", &Invoice::tax_rate),
                      F("tax_amount", &Invoice::tax_amount),
                      F("total", &Invoice::total),
                      F("status", &Invoice::status),
                      F("issued_at", &Invoice::issued_at, kOmitEmpty),
                      F("due_at", &Invoice::due_at, kOmitEmpty),
                      F("paid_at", &Invoice::paid_at, kOmitEmpty),
                      F("notes", &Invoice::notes, kOmitEmpty),
                      F("client_street", &Invoice::client_street, kOmitEmpty),
                      F("client_postal_code", &Invoice::client_postal_code, kOmitEmpty),
                      F("client_city", &Invoice::client_city, kOmitEmpty),
                      F("client_country", &Invoice::client_country, kOmitEmpty),
                      F("client_email", &Invoice::client_email, kOmitEmpty),
                      F("buyer_reference", &Invoice::buyer_reference, kOmitEmpty),
                      F("vat_category", &Invoice::vat_category, kOmitEmpty),
                      F("vat_exemption_reason", &Invoice::vat_exemption_reason, kOmitEmpty),
                      F("created_by", &Invoice::created_by),
                      F("created_at", &Invoice::created_at),
                      F("updated_at", &Invoice::updated_at)};
  }
};

// One line of an invoice, stored as given: the amount is not derived from minutes and rate.
struct InvoiceItem {
  std::string description;
  int duration_minutes = 0;
  core::Decimal hourly_rate;
  core::Decimal amount;
  std::optional<std::string> time_entry_id;

  static constexpr auto Fields() {
    using core::json::F;
    using core::json::kOmitEmpty;
    return std::tuple{F("description", &InvoiceItem::description),
                      F("duration_minutes", &InvoiceItem::duration_minutes, kOmitEmpty),
                      F("hourly_rate", &InvoiceItem::hourly_rate, kOmitEmpty),
                      F("amount", &InvoiceItem::amount),
                      F("time_entry_id", &InvoiceItem::time_entry_id, kOmitEmpty)};
  }
};

// The body of invoice creation. time_entry_ids are marked billed on the new invoice.
struct CreateInvoiceInput {
  std::optional<core::Uuid> case_id;
  std::string client_name;
  std::optional<std::string> client_address;
  std::optional<std::vector<InvoiceItem>> items;
  std::optional<core::Decimal> tax_rate;
  std::optional<std::string> issued_at;
  std::optional<std::string> due_at;
  std::optional<std::string> notes;
  std::vector<core::Uuid> time_entry_ids;

  std::optional<std::string> client_street;
  std::optional<std::string> client_postal_code;
  std::optional<std::string> client_city;
  std::optional<std::string> client_country;
  std::optional<std::string> client_email;
  std::optional<std::string> buyer_reference;
  std::optional<std::string> vat_category;
  std::optional<std::string> vat_exemption_reason;

  static constexpr auto Fields() {
    using core::json::F;
    return std::tuple{F("case_id", &CreateInvoiceInput::case_id),
                      F("client_name", &CreateInvoiceInput::client_name),
                      F("client_address", &CreateInvoiceInput::client_address),
                      F("items", &CreateInvoiceInput::items),
                      F("tax_rate", &CreateInvoiceInput::tax_rate),
                      F("issued_at", &CreateInvoiceInput::issued_at),
                      F("due_at", &CreateInvoiceInput::due_at),
                      F("notes", &CreateInvoiceInput::notes),
                      F("client_street", &CreateInvoiceInput::client_street),
                      F("client_postal_code", &CreateInvoiceInput::client_postal_code),
                      F("client_city", &CreateInvoiceInput::client_city),
                      F("client_country", &CreateInvoiceInput::client_country),
                      F("client_email", &CreateInvoiceInput::client_email),
                      F("buyer_reference", &CreateInvoiceInput::buyer_reference),
                      F("vat_category", &CreateInvoiceInput::vat_category),
                      F("vat_exemption_reason", &CreateInvoiceInput::vat_exemption_reason),
                      F("time_entry_ids", &CreateInvoiceInput::time_entry_ids)};
  }
};

// The body of a draft's update: an absent or null member keeps the stored value; items
// present (also []) replace the list and the amounts.
struct UpdateInvoiceInput {
  std::optional<std::string> client_name;
  std::optional<std::string> client_address;
  std::optional<std::vector<InvoiceItem>> items;
  std::optional<core::Decimal> tax_rate;
  std::optional<std::string> issued_at;
  std::optional<std::string> due_at;
  std::optional<std::string> notes;

  std::optional<std::string> client_street;
  std::optional<std::string> client_postal_code;
  std::optional<std::string> client_city;
  std::optional<std::string> client_country;
  std::optional<std::string> client_email;
  std::optional<std::string> buyer_reference;
  std::optional<std::string> vat_category;
  std::optional<std::string> vat_exemption_reason;

  static constexpr auto Fields() {
    using core::json::F;
    return std::tuple{F("client_name", &UpdateInvoiceInput::client_name),
                      F("client_address", &UpdateInvoiceInput::client_address),
                      F("items", &UpdateInvoiceInput::items),
                      F("tax_rate", &UpdateInvoiceInput::tax_rate),
                      F("issued_at", &UpdateInvoiceInput::issued_at),
                      F("due_at", &UpdateInvoiceInput::due_at),
                      F("notes", &UpdateInvoiceInput::notes),
                      F("client_street", &UpdateInvoiceInput::client_street),
                      F("client_postal_code", &UpdateInvoiceInput::client_postal_code),
                      F("client_city", &UpdateInvoiceInput::client_city),
                      F("client_country", &UpdateInvoiceInput::client_country),
                      F("client_email", &UpdateInvoiceInput::client_email),
                      F("buyer_reference", &UpdateInvoiceInput::buyer_reference),
                      F("vat_category", &UpdateInvoiceInput::vat_category),
                      F("vat_exemption_reason", &UpdateInvoiceInput::vat_exemption_reason)};
  }
};

}  // namespace models
