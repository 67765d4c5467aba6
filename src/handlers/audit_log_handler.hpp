#pragma once

#include <memory>

#include "http/http.hpp"
#include "services/audit_service.hpp"

namespace handlers {

class Routes;
struct Services;

class AuditLogHandler {
 public:
  // Adds GET /api/audit-log.
  static void Register(Routes& routes, const Services& s);

  explicit AuditLogHandler(std::shared_ptr<services::AuditService> svc) : svc_(std::move(svc)) {}
  // GET /api/audit-log
  void List(http::Request& r, http::ResponseWriter& w);

 private:
  std::shared_ptr<services::AuditService> svc_;
};

}  // namespace handlers
