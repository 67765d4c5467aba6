#pragma once

#include <string>

#include "core/json.hpp"
#include "core/json_schema.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace models {

// The settings document as the API description shows it: the members the server reads, each
// as it is written when given; other members are kept as sent. The CalDAV password is
// answered as the mask.
struct TenantSettings {
  static constexpr std::string_view kSchema =
      R"({"type":"object","description":"the tenant's settings; members not listed are kept as sent",)"
      R"("properties":{)"
      R"("caldav":{"type":"object","description":"the connection to the firm's CalDAV calendar",)"
      R"("properties":{"url":{"type":"string"},"username":{"type":"string"},)"
      R"("password":{"type":"string","description":"answered as the mask ********; sending the )"
      R"(mask back keeps the stored password"},"calendar_path":{"type":"string"},)"
      R"("sync_enabled":{"type":"boolean"},"sync_interval_minutes":{"type":"integer"}}},)"
      R"("auto_assign_domains":{"description":"e-mail domains whose users may join as associates",)"
      R"("anyOf":[{"type":"array","items":{"type":"string"}},{"type":"object"}]},)"
      R"("demo":{"description":"true (the boolean) for a demonstration tenant; any other )"
      R"(value is kept and counts as false"},)"
      R"("address":{"type":"string","description":"the firm's postal address for documents"},)"
      R"("conflict_check":{"description":"the conflict check's least similarity of a hit",)"
      R"("anyOf":[{"type":"object","properties":{"threshold":{"anyOf":[{"type":"number",)"
      R"("minimum":0.05,"maximum":1},{"type":"null"}]}}},{"type":"null"}]},)"
      R"("invoicing":{"description":"the seller's data on electronic invoices",)"
      R"("anyOf":[{"type":"object","additionalProperties":false,"properties":{)"
      R"("legal_name":{"$ref":"#/components/schemas/InvoicingText"},)"
      R"("street":{"$ref":"#/components/schemas/InvoicingText"},)"
      R"("postal_code":{"$ref":"#/components/schemas/InvoicingText"},)"
      R"("city":{"$ref":"#/components/schemas/InvoicingText"},)"
      R"("country":{"$ref":"#/components/schemas/InvoicingText"},)"
      R"("vat_id":{"$ref":"#/components/schemas/InvoicingText"},)"
      R"("tax_number":{"$ref":"#/components/schemas/InvoicingText"},)"
      R"("contact_name":{"$ref":"#/components/schemas/InvoicingText"},)"
      R"("contact_phone":{"$ref":"#/components/schemas/InvoicingText"},)"
      R"("contact_email":{"$ref":"#/components/schemas/InvoicingText"},)"
      R"("iban":{"$ref":"#/components/schemas/InvoicingText"},)"
      R"("bic":{"$ref":"#/components/schemas/InvoicingText"},)"
      R"("payment_terms_days":{"anyOf":[{"type":"integer","minimum":0,"maximum":365},)"
      R"({"type":"null"}]}}},{"type":"null"}]}}})";
  // A text of the invoicing data: blank or null when not given.
  static constexpr std::string_view kInvoicingText =
      R"({"anyOf":[{"type":"string","maxLength":300},{"type":"null"}]})";

  // The document in an answer: a reference to the one component, or null.
  static void WriteNullable(core::json::Writer& w, core::json::SchemaSet& set) {
    set.Named("InvoicingText", kInvoicingText);
    const std::string ref = set.Named("TenantSettings", kSchema);
    w.BeginObject();
    w.Key("anyOf");
    w.BeginArray();
    w.BeginObject();
    w.Key("$ref");
    w.String(ref);
    w.EndObject();
    w.BeginObject();
    w.Key("type");
    w.String("null");
    w.EndObject();
    w.EndArray();
    w.EndObject();
  }
  // The document as a request body gives it.
  static void WriteBody(core::json::Writer& w, core::json::SchemaSet& set) {
    set.Named("InvoicingText", kInvoicingText);
    w.BeginObject();
    w.Key("$ref");
    w.String(set.Named("TenantSettings", kSchema));
    w.EndObject();
  }
  // For records that hold the document in their member "settings".
  static bool DescribeRaw(std::string_view member, core::json::Writer& w,
                          core::json::SchemaSet& set, core::json::SchemaUse) {
    if (member != "settings") return false;
    WriteNullable(w, set);
    return true;
  }
};

struct Tenant {
  core::Uuid id;
  std::string name;
  std::string slug;
  core::json::Raw settings;  // written as null when SQL NULL
  core::Timestamp created_at;
  core::Timestamp updated_at;

  static constexpr auto Fields() {
    using T = Tenant;
    return std::tuple{TARVO_FIELD(id),       TARVO_FIELD(name),       TARVO_FIELD(slug),
                      TARVO_FIELD(settings), TARVO_FIELD(created_at), TARVO_FIELD(updated_at)};
  }
  static constexpr auto DescribeRaw = TenantSettings::DescribeRaw;
};

// A tenant with the caller's role in it, as one flat object.
struct TenantWithRole {
  core::Uuid id;
  std::string name;
  std::string slug;
  core::json::Raw settings;
  core::Timestamp created_at;
  core::Timestamp updated_at;
  std::string role;

  static constexpr auto Fields() {
    using T = TenantWithRole;
    return std::tuple{TARVO_FIELD(id),       TARVO_FIELD(name),       TARVO_FIELD(slug),
                      TARVO_FIELD(settings), TARVO_FIELD(created_at), TARVO_FIELD(updated_at),
                      TARVO_FIELD(role)};
  }
  static constexpr auto DescribeRaw = TenantSettings::DescribeRaw;
};

// A membership; email is filled only in member lists.
struct UserTenant {
  core::Uuid user_id;
  core::Uuid tenant_id;
  std::string role;
  core::Timestamp created_at;
  std::string email;

  static constexpr auto Fields() {
    using T = UserTenant;
    return std::tuple{TARVO_FIELD(user_id), TARVO_FIELD(tenant_id), TARVO_FIELD(role),
                      TARVO_FIELD(created_at), TARVO_FIELD(email)};
  }
};

}  // namespace models
