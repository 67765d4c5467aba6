#include "handlers/xrechnung_handler.hpp"

#include "core/context.hpp"
#include "handlers/helpers.hpp"
#include "handlers/module.hpp"

namespace handlers {
namespace {

struct Incomplete {
  std::string error;
  std::vector<std::string> missing;
  static constexpr auto Fields() {
    using T = Incomplete;
    return std::tuple{TARVO_FIELD(error), TARVO_FIELD(missing)};
  }
};

// The invoice number as a file name: only characters that need no quoting in a header.
std::string FileName(std::string_view number) {
  std::string out;
  for (char c : number) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.';
    out.push_back(plain ? c : '_');
  }
  return (out.empty() ? "invoice" : out) + ".xml";
}

}  // namespace

core::Status XRechnungHandler::Download(Call& c) {
  auto doc = svc_->Export(c.r.ctx, c.tenant, c.id);
  if (!doc) return InternalError("failed to write xrechnung", doc.error());
  if (!*doc) return NotFound("invoice not found");
  if (!(*doc)->missing.empty()) {
    // Not an error body: the answer lists the members the invoice lacks.
    WriteJSON(c.w, 422, Incomplete{"invoice incomplete for XRechnung", std::move((*doc)->missing)});
    return {};
  }
  c.w.Header().Set("Content-Type", "application/xml");
  c.w.Header().Set("Content-Disposition",
                   "attachment; filename=\"" + FileName((*doc)->invoice_number) + "\"");
  c.w.WriteHeader(200);
  c.w.Write((*doc)->xml);
  return {};
}

void XRechnungHandler::Provide(ServiceRegistry& s) {
  s.Provide<services::XRechnungService, db::Pool, services::InvoiceService>();
}

void XRechnungHandler::Register(Routes& routes, const ServiceRegistry& s) {
  routes.Tag("invoices");
  auto h = std::make_shared<XRechnungHandler>(s.Get<services::XRechnungService>());
  routes
      .Add(
          {"GET", "/api/invoices/{id}/xrechnung", Scope::kTenant, auth::Permission::kManageBilling},
          h, &XRechnungHandler::Download)
      .Id("getInvoiceXRechnung")
      .Description(
          "The invoice as an electronic invoice for public buyers, as a file to save; needs the "
          "seller's data in the tenant's invoicing settings.")
      .Summary("The invoice as an XRechnung 3.0 document (UN/CEFACT CII), as an attachment")
      .Binary(200, "the document", "application/xml")
      .Answer<Incomplete>(422, "invoice incomplete for XRechnung: the members it lacks")
      .Errors({{404, "invoice not found"}});
}

}  // namespace handlers
