#pragma once

#include <memory>

#include "http/http.hpp"
#include "services/audit_service.hpp"

namespace handlers {

class AuditLogHandler {
 public:
  explicit AuditLogHandler(std::shared_ptr<services::AuditService> svc) : svc_(std::move(svc)) {}
  // GET /api/audit-log
  void List(http::Request& r, http::ResponseWriter& w);

 private:
  std::shared_ptr<services::AuditService> svc_;
};

}  // namespace handlers
