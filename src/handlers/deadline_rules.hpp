#pragma once

#include <memory>

#include "http/http.hpp"
#include "services/deadline_rule_service.hpp"

namespace handlers {

class Routes;
struct Services;

// Read-only routes over proceeding types and rule trees (shared by all tenants).
class DeadlineRuleHandlers {
 public:
  // Adds the rule and proceeding-type routes.
  static void Register(Routes& routes, const Services& s);

  explicit DeadlineRuleHandlers(std::shared_ptr<services::DeadlineRuleService> rules)
      : rules_(std::move(rules)) {}

  void ListProceedingTypes(http::Request& r, http::ResponseWriter& w);
  // The holiday calendars the server knows, by code.
  void ListCalendars(http::Request& r, http::ResponseWriter& w);
  void List(http::Request& r, http::ResponseWriter& w);
  void GetRuleTree(http::Request& r, http::ResponseWriter& w);

 private:
  std::shared_ptr<services::DeadlineRuleService> rules_;
};

}  // namespace handlers
