#pragma once

#include <memory>

#include "http/http.hpp"
#include "services/audit_service.hpp"

namespace handlers {

struct Call;

class Routes;
class ServiceRegistry;

class AuditLogHandler {
 public:
  static void Provide(ServiceRegistry& s);
  // Adds GET /api/audit-log.
  static void Register(Routes& routes, const ServiceRegistry& s);

  explicit AuditLogHandler(std::shared_ptr<services::AuditService> svc) : svc_(std::move(svc)) {}
  // GET /api/audit-log
  core::Status List(Call& c);

 private:
  std::shared_ptr<services::AuditService> svc_;
};

}  // namespace handlers
