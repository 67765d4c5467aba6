#pragma once

#include <memory>

#include "http/http.hpp"
#include "services/deadline_rule_service.hpp"

namespace handlers {

struct Call;

class Routes;
class ServiceRegistry;

// Read-only routes over proceeding types and rule trees (shared by all tenants).
class DeadlineRuleHandlers {
 public:
  static void Provide(ServiceRegistry& s);
  // Adds the rule and proceeding-type routes.
  static void Register(Routes& routes, const ServiceRegistry& s);

  explicit DeadlineRuleHandlers(std::shared_ptr<services::DeadlineRuleService> rules)
      : rules_(std::move(rules)) {}

  core::Status ListProceedingTypes(Call& c);
  // The holiday calendars the server knows, by code.
  core::Status ListCalendars(Call& c);
  core::Status List(Call& c);
  core::Status GetRuleTree(Call& c);

 private:
  std::shared_ptr<services::DeadlineRuleService> rules_;
};

}  // namespace handlers
