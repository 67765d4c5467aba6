#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "core/json.hpp"
#include "core/json_schema.hpp"
#include "core/text_enum.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "models/fee.hpp"

namespace models {

// Where an invoice stands: a draft may be edited; "sent" then "paid" or "cancelled" follow,
// and those two are final.
enum class InvoiceStatus { kDraft, kSent, kPaid, kCancelled };
inline constexpr std::array<std::string_view, 4> kInvoiceStatusTexts = {"draft", "sent", "paid",
                                                                        "cancelled"};
constexpr std::span<const std::string_view> EnumTexts(InvoiceStatus) { return kInvoiceStatusTexts; }

// One line of an invoice, stored as given: the amount is not derived from minutes and rate.
// Lines made from a time entry carry its date; lines made from statutory fees their schedule
// number (vv) and rate.
struct InvoiceItem {
  std::string description;
  std::optional<core::Date> date;
  int duration_minutes = 0;
  core::Decimal hourly_rate;
  std::optional<std::string> vv;
  std::optional<core::Decimal> rate;
  core::Decimal amount;
  std::optional<std::string> time_entry_id;

  static constexpr auto Fields() {
    using core::json::kOmitEmpty;
    using T = InvoiceItem;
    return std::tuple{TARVO_FIELD(description),
                      TARVO_FIELD(date, kOmitEmpty),
                      TARVO_FIELD(duration_minutes, kOmitEmpty),
                      TARVO_FIELD(hourly_rate, kOmitEmpty),
                      TARVO_FIELD(vv, kOmitEmpty),
                      TARVO_FIELD(rate, kOmitEmpty),
                      TARVO_FIELD(amount),
                      TARVO_FIELD(time_entry_id, kOmitEmpty)};
  }
};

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
  InvoiceStatus status = InvoiceStatus::kDraft;
  std::optional<core::Date> issued_at;
  std::optional<core::Date> due_at;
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
    using core::json::kOmitEmpty;
    using T = Invoice;
    return std::tuple{TARVO_FIELD(id),
                      TARVO_FIELD(tenant_id),
                      TARVO_FIELD(case_id),
                      TARVO_FIELD(invoice_number),
                      TARVO_FIELD(client_name),
                      TARVO_FIELD(client_address, kOmitEmpty),
                      TARVO_FIELD(items),
                      TARVO_FIELD(subtotal),
                      TARVO_FIELD(tax_rate),
                      TARVO_FIELD(tax_amount),
                      TARVO_FIELD(total),
                      TARVO_FIELD(status),
                      TARVO_FIELD(issued_at, kOmitEmpty),
                      TARVO_FIELD(due_at, kOmitEmpty),
                      TARVO_FIELD(paid_at, kOmitEmpty),
                      TARVO_FIELD(notes, kOmitEmpty),
                      TARVO_FIELD(client_street, kOmitEmpty),
                      TARVO_FIELD(client_postal_code, kOmitEmpty),
                      TARVO_FIELD(client_city, kOmitEmpty),
                      TARVO_FIELD(client_country, kOmitEmpty),
                      TARVO_FIELD(client_email, kOmitEmpty),
                      TARVO_FIELD(buyer_reference, kOmitEmpty),
                      TARVO_FIELD(vat_category, kOmitEmpty),
                      TARVO_FIELD(vat_exemption_reason, kOmitEmpty),
                      TARVO_FIELD(created_by),
                      TARVO_FIELD(created_at),
                      TARVO_FIELD(updated_at)};
  }
  static bool DescribeRaw(std::string_view member, core::json::Writer& w,
                          core::json::SchemaSet& set, core::json::SchemaUse use) {
    if (member != "items") return false;
    core::json::WriteSchema<std::optional<std::vector<InvoiceItem>>>(w, set, use);
    return true;
  }
};

// The body of invoice creation. time_entry_ids are marked billed on the new invoice; without
// items each entry becomes an item. fees, a fee calculation, adds its lines as items and sets
// the tax rate.
struct CreateInvoiceInput {
  std::optional<core::Uuid> case_id;
  std::string client_name;
  std::optional<std::string> client_address;
  std::optional<std::vector<InvoiceItem>> items;
  std::optional<core::Decimal> tax_rate;
  core::json::Checked<core::Date> issued_at;
  core::json::Checked<core::Date> due_at;
  std::optional<std::string> notes;
  std::vector<core::Uuid> time_entry_ids;
  std::optional<FeeRequest> fees;

  std::optional<std::string> client_street;
  std::optional<std::string> client_postal_code;
  std::optional<std::string> client_city;
  std::optional<std::string> client_country;
  std::optional<std::string> client_email;
  std::optional<std::string> buyer_reference;
  std::optional<std::string> vat_category;
  std::optional<std::string> vat_exemption_reason;

  static constexpr auto Fields() {
    using T = CreateInvoiceInput;
    return std::tuple{TARVO_FIELD(case_id),        TARVO_FIELD(client_name),
                      TARVO_FIELD(client_address), TARVO_FIELD(items),
                      TARVO_FIELD(tax_rate),       TARVO_FIELD(issued_at),
                      TARVO_FIELD(due_at),         TARVO_FIELD(notes),
                      TARVO_FIELD(client_street),  TARVO_FIELD(client_postal_code),
                      TARVO_FIELD(client_city),    TARVO_FIELD(client_country),
                      TARVO_FIELD(client_email),   TARVO_FIELD(buyer_reference),
                      TARVO_FIELD(vat_category),   TARVO_FIELD(vat_exemption_reason),
                      TARVO_FIELD(time_entry_ids), TARVO_FIELD(fees)};
  }
};

// The body of a draft's update: an absent or null member keeps the stored value; items
// present (also []) replace the list and the amounts.
struct UpdateInvoiceInput {
  std::optional<std::string> client_name;
  std::optional<std::string> client_address;
  std::optional<std::vector<InvoiceItem>> items;
  std::optional<core::Decimal> tax_rate;
  core::json::Checked<core::Date> issued_at;
  core::json::Checked<core::Date> due_at;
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
    using T = UpdateInvoiceInput;
    return std::tuple{TARVO_FIELD(client_name),
                      TARVO_FIELD(client_address),
                      TARVO_FIELD(items),
                      TARVO_FIELD(tax_rate),
                      TARVO_FIELD(issued_at),
                      TARVO_FIELD(due_at),
                      TARVO_FIELD(notes),
                      TARVO_FIELD(client_street),
                      TARVO_FIELD(client_postal_code),
                      TARVO_FIELD(client_city),
                      TARVO_FIELD(client_country),
                      TARVO_FIELD(client_email),
                      TARVO_FIELD(buyer_reference),
                      TARVO_FIELD(vat_category),
                      TARVO_FIELD(vat_exemption_reason)};
  }
};

}  // namespace models
