#pragma once

#include <memory>
#include <utility>

#include "http/http.hpp"
#include "services/xrechnung_service.hpp"

namespace handlers {

struct Call;

class Routes;
class ServiceRegistry;

// The download of an invoice as an XRechnung document.
class XRechnungHandler {
 public:
  static void Provide(ServiceRegistry& s);
  static void Register(Routes& routes, const ServiceRegistry& s);

  explicit XRechnungHandler(std::shared_ptr<services::XRechnungService> svc)
      : svc_(std::move(svc)) {}

  core::Status Download(Call& c);

 private:
  std::shared_ptr<services::XRechnungService> svc_;
};

}  // namespace handlers
