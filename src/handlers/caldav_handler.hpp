#pragma once

#include <memory>

#include "http/http.hpp"
#include "jobs/caldav_sync.hpp"
#include "services/caldav_service.hpp"

namespace handlers {

struct Call;

class Routes;
struct Services;

// The calendar synchronisation routes: a manual sync of the tenant and its last outcome.
class CalDAVHandler {
 public:
  static void Register(Routes& routes, const Services& s);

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
