#pragma once

#include <memory>

#include "http/http.hpp"
#include "services/time_entry_service.hpp"

namespace handlers {

struct Call;

class Routes;
class ServiceRegistry;

// Time entries of a tenant: per case and tenant-wide lists, summary, create, update, delete.
// Every member of the tenant may use them; billed entries stay as they were billed.
class TimeEntryHandler {
 public:
  static void Provide(ServiceRegistry& s);
  static void Register(Routes& routes, const ServiceRegistry& s);

  explicit TimeEntryHandler(std::shared_ptr<services::TimeEntryService> svc)
      : svc_(std::move(svc)) {}

  core::Status ListForCase(Call& c);
  core::Status List(Call& c);
  core::Status Create(Call& c);
  core::Status Update(Call& c);
  core::Status Delete(Call& c);
  core::Status Summary(Call& c);

 private:
  std::shared_ptr<services::TimeEntryService> svc_;
};

}  // namespace handlers
