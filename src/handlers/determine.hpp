#pragma once

#include <memory>
#include <optional>
#include <string>

#include "auth/tenant_resolver.hpp"
#include "http/http.hpp"
#include "services/case_service.hpp"
#include "services/deadline_service.hpp"
#include "services/determine_service.hpp"

namespace handlers {

struct Call;

class Routes;
class ServiceRegistry;

// The timeline of a proceeding type, its determination from a trigger date, and the
// creation of the chosen steps as deadlines of a case.
class DetermineHandlers {
 public:
  static void Provide(ServiceRegistry& s);
  // Adds the timeline, determination and batch routes.
  static void Register(Routes& routes, const ServiceRegistry& s);

  DetermineHandlers(std::shared_ptr<services::DetermineService> determine,
                    std::shared_ptr<services::DeadlineService> deadlines,
                    std::shared_ptr<services::CaseService> cases,
                    std::shared_ptr<core::TenantLookup> tenants)
      : determine_(std::move(determine)),
        deadlines_(std::move(deadlines)),
        cases_(std::move(cases)),
        tenants_(std::move(tenants)) {}

  core::Status GetTimeline(Call& c);
  core::Status Determine(Call& c);
  core::Status BatchCreate(Call& c);

 private:
  std::shared_ptr<services::DetermineService> determine_;
  std::shared_ptr<services::DeadlineService> deadlines_;
  std::shared_ptr<services::CaseService> cases_;
  std::shared_ptr<core::TenantLookup> tenants_;  // the determination's membership read on refusals
};

// The calendar a dating request asks for: its own code when it names one, else the
// calendar stored with the case it names (of the request's tenant), else empty. An unknown
// code or case is refused.
core::Result<std::string> RequestedCalendar(Call& c, services::CaseService& cases,
                                            std::string calendar,
                                            const std::optional<core::Uuid>& case_id);

}  // namespace handlers
