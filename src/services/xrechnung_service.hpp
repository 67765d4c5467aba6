#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/uuid.hpp"
#include "db/db.hpp"
#include "services/invoice_service.hpp"

namespace services {

// An invoice in its electronic form, or what keeps it from having one.
struct XRechnungExport {
  std::string invoice_number;
  std::string xml;                   // empty when something is missing
  std::vector<std::string> missing;  // names of the members the invoice or the seller lacks
};

// Checks the invoice members that only the electronic form reads, as given on creation or
// update (absent members are not checked): a country code of ISO 3166-1, an e-mail address,
// a VAT category "E" or "Z". The failure names the member: "invalid client_country".
core::Status CheckElectronicInvoiceMembers(const std::optional<std::string>& client_country,
                                           const std::optional<std::string>& client_email,
                                           const std::optional<std::string>& vat_category);

// Writes a tenant's invoices as XRechnung documents, with the seller from the tenant's
// settings ("invoicing") and the buyer from the invoice.
class XRechnungService {
 public:
  XRechnungService(std::shared_ptr<db::Pool> pool, std::shared_ptr<InvoiceService> invoices)
      : pool_(std::move(pool)), invoices_(std::move(invoices)) {}

  using Ctx = core::RequestContext;

  // None when the tenant has no such invoice.
  core::Result<std::optional<XRechnungExport>> Export(const Ctx& ctx, const core::Uuid& tenant,
                                                      const core::Uuid& invoice);

 private:
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<InvoiceService> invoices_;
};

}  // namespace services
