#pragma once

#include <cstddef>
#include <memory>

#include "http/http.hpp"
#include "services/ai_service.hpp"

namespace jobs {
class Registry;
}  // namespace jobs

namespace handlers {

struct Call;

class Routes;
class ServiceRegistry;

// The five AI routes. They exist only when a Messages API key is configured, and each sits
// behind the permission gate, the AI bulkhead (a slow model holds few handler threads) and
// the one rate limiter that the five share.
class AIHandler {
 public:
  static void Provide(ServiceRegistry& s);
  static void Register(Routes& routes, const ServiceRegistry& s);
  // Drops the limiter's idle buckets now and then.
  static void AddJobs(jobs::Registry& jobs, const ServiceRegistry& s);

  AIHandler(std::shared_ptr<services::AIService> svc, std::size_t max_pdf_bytes)
      : svc_(std::move(svc)), max_pdf_bytes_(max_pdf_bytes) {}

  core::Status ExtractDeadlines(Call& c);
  core::Status SummarizeCase(Call& c);
  core::Status CaseStrategy(Call& c);
  core::Status DraftDocument(Call& c);
  core::Status SimilarCases(Call& c);

 private:
  std::shared_ptr<services::AIService> svc_;
  std::size_t max_pdf_bytes_;
};

}  // namespace handlers
