#pragma once

#include <memory>

#include "http/http.hpp"
#include "jobs/caldav_sync.hpp"
#include "services/caldav_service.hpp"

namespace jobs {
class Registry;
}  // namespace jobs

namespace handlers {

struct Call;

class Routes;
class ServiceRegistry;

// The calendar synchronisation routes: a manual sync of the tenant and its last outcome.
class CalDAVHandler {
 public:
  static void Provide(ServiceRegistry& s);
  static void Register(Routes& routes, const ServiceRegistry& s);
  // The minute loop of background syncs.
  static void AddJobs(jobs::Registry& jobs, const ServiceRegistry& s);

  CalDAVHandler(std::shared_ptr<services::CalDAVService> svc,
                std::shared_ptr<jobs::CalDAVSync> sync)
      : svc_(std::move(svc)), sync_(std::move(sync)) {}

  core::Status TriggerSync(Call& c);
  core::Status GetStatus(Call& c);

 private:
  std::shared_ptr<services::CalDAVService> svc_;
  std::shared_ptr<jobs::CalDAVSync> sync_;
};

}  // namespace handlers
