#pragma once

#include <memory>

#include "http/http.hpp"
#include "services/conflict_service.hpp"

namespace handlers {

struct Call;

class Routes;
class ServiceRegistry;

// The conflict check: checking names against the parties of the firm's files, and the record
// of the checks run.
class ConflictHandler {
 public:
  static void Provide(ServiceRegistry& s);
  static void Register(Routes& routes, const ServiceRegistry& s);

  explicit ConflictHandler(std::shared_ptr<services::ConflictService> svc) : svc_(std::move(svc)) {}

  core::Status Check(Call& c);
  core::Status List(Call& c);

 private:
  std::shared_ptr<services::ConflictService> svc_;
};

}  // namespace handlers
