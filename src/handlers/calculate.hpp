#pragma once

#include <memory>

#include "http/http.hpp"
#include "services/case_service.hpp"
#include "services/deadline_calculator.hpp"
#include "services/deadline_rule_service.hpp"
#include "services/deadline_service.hpp"

namespace jobs {
class Registry;
}  // namespace jobs

namespace handlers {

struct Call;

class Routes;
class ServiceRegistry;

// POST /api/deadlines/calculate: due dates of a type's rules, or of chosen rules, each
// counted from the trigger date. Rules are shared by all tenants.
class CalculateHandlers {
 public:
  static void Provide(ServiceRegistry& s);
  // Adds POST /api/deadlines/calculate.
  static void Register(Routes& routes, const ServiceRegistry& s);
  // Follows the reference data version: the holiday cache is dropped within seconds of a
  // change made through any instance.
  static void AddJobs(jobs::Registry& jobs, const ServiceRegistry& s);

  CalculateHandlers(std::shared_ptr<services::DeadlineCalculator> calculator,
                    std::shared_ptr<services::DeadlineRuleService> rules,
                    std::shared_ptr<services::CaseService> cases,
                    std::shared_ptr<services::DeadlineService> deadlines)
      : calculator_(std::move(calculator)),
        rules_(std::move(rules)),
        cases_(std::move(cases)),
        deadlines_(std::move(deadlines)) {}

  core::Status Calculate(Call& c);

 private:
  std::shared_ptr<services::DeadlineCalculator> calculator_;
  std::shared_ptr<services::DeadlineRuleService> rules_;
  std::shared_ptr<services::CaseService> cases_;
  std::shared_ptr<services::DeadlineService> deadlines_;  // the firm's pre-deadline settings
};

}  // namespace handlers
