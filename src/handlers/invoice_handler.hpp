#pragma once

#include <memory>

#include "http/http.hpp"
#include "services/invoice_service.hpp"

namespace handlers {

class Routes;
struct Services;

// Invoices of a tenant: list, read, create, change a draft, move along the status workflow.
class InvoiceHandler {
 public:
  static void Register(Routes& routes, const Services& s);

  explicit InvoiceHandler(std::shared_ptr<services::InvoiceService> svc) : svc_(std::move(svc)) {}

  void List(http::Request& r, http::ResponseWriter& w);
  void Get(http::Request& r, http::ResponseWriter& w);
  void Create(http::Request& r, http::ResponseWriter& w);
  void Update(http::Request& r, http::ResponseWriter& w);
  void UpdateStatus(http::Request& r, http::ResponseWriter& w);

 private:
  std::shared_ptr<services::InvoiceService> svc_;
};

}  // namespace handlers
