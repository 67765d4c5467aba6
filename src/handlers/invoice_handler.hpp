#pragma once

#include <memory>

#include "http/http.hpp"
#include "services/invoice_service.hpp"

namespace handlers {

struct Call;

class Routes;
class ServiceRegistry;

// Invoices of a tenant: list, read, create, change a draft, move along the status workflow.
class InvoiceHandler {
 public:
  static void Provide(ServiceRegistry& s);
  static void Register(Routes& routes, const ServiceRegistry& s);

  explicit InvoiceHandler(std::shared_ptr<services::InvoiceService> svc) : svc_(std::move(svc)) {}

  core::Status List(Call& c);
  core::Status Get(Call& c);
  core::Status Create(Call& c);
  core::Status Update(Call& c);
  core::Status UpdateStatus(Call& c);

 private:
  std::shared_ptr<services::InvoiceService> svc_;
};

}  // namespace handlers
