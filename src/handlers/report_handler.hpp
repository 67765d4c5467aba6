#pragma once

#include <memory>
#include <string>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "http/http.hpp"
#include "services/reporting_service.hpp"

namespace handlers {

struct Call;

class Routes;
class ServiceRegistry;

// The period of a report from the query: `from` and `to` as YYYY-MM-DD calendar dates, each
// optional. Without `from`, the first day of the current month a year ago; without `to`,
// today (both in the server's zone at now). A value that is not a calendar date is the
// client's error (kInvalid, "invalid from (use YYYY-MM-DD)"), never silently replaced.
core::Result<services::ReportPeriod> ParseDateRange(const http::Request& r,
                                                    core::Clock::TimePoint now);

// The four reports; billing figures need manage_billing. A missing tenant answers 403.
class ReportHandler {
 public:
  static void Provide(ServiceRegistry& s);
  static void Register(Routes& routes, const ServiceRegistry& s);

  explicit ReportHandler(std::shared_ptr<services::ReportingService> svc) : svc_(std::move(svc)) {}

  core::Status Cases(Call& c);
  core::Status Deadlines(Call& c);
  core::Status Workload(Call& c);
  core::Status Billing(Call& c);

 private:
  std::shared_ptr<services::ReportingService> svc_;
};

}  // namespace handlers
