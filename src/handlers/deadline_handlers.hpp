#pragma once

#include <memory>

#include "http/http.hpp"
#include "services/deadline_service.hpp"

namespace handlers {

struct Call;

class Routes;
class ServiceRegistry;

// The deadline routes of a tenant: read, list (all or per case), create, update, the
// second check, completion with proof, striking, and the history of changes.
class DeadlineHandlers {
 public:
  static void Provide(ServiceRegistry& s);
  // Adds the deadline routes.
  static void Register(Routes& routes, const ServiceRegistry& s);

  explicit DeadlineHandlers(std::shared_ptr<services::DeadlineService> svc)
      : svc_(std::move(svc)) {}

  core::Status Get(Call& c);
  core::Status ListAll(Call& c);
  core::Status ListForCase(Call& c);
  core::Status Create(Call& c);
  core::Status Update(Call& c);
  core::Status Complete(Call& c);
  core::Status Check(Call& c);
  core::Status Delete(Call& c);
  core::Status History(Call& c);

 private:
  std::shared_ptr<services::DeadlineService> svc_;
};

}  // namespace handlers
