#pragma once

#include <memory>

#include "http/http.hpp"
#include "services/deadline_service.hpp"
#include "services/determine_service.hpp"

namespace handlers {

class Routes;
struct Services;

// The timeline of a proceeding type, its determination from a trigger date, and the
// creation of the chosen steps as deadlines of a case.
class DetermineHandlers {
 public:
  // Adds the timeline, determination and batch routes.
  static void Register(Routes& routes, const Services& s);

  DetermineHandlers(std::shared_ptr<services::DetermineService> determine,
                    std::shared_ptr<services::DeadlineService> deadlines)
      : determine_(std::move(determine)), deadlines_(std::move(deadlines)) {}

  void GetTimeline(http::Request& r, http::ResponseWriter& w);
  void Determine(http::Request& r, http::ResponseWriter& w);
  void BatchCreate(http::Request& r, http::ResponseWriter& w);

 private:
  std::shared_ptr<services::DetermineService> determine_;
  std::shared_ptr<services::DeadlineService> deadlines_;
};

}  // namespace handlers
