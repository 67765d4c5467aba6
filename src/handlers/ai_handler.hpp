#pragma once

#include <cstddef>
#include <memory>

#include "http/http.hpp"
#include "services/ai_service.hpp"

namespace handlers {

class Routes;
struct Services;

// The five AI routes. They exist only when a Messages API key is configured, and each sits
// behind the permission gate, the AI bulkhead (a slow model holds few handler threads) and
// the one rate limiter that the five share.
class AIHandler {
 public:
  static void Register(Routes& routes, const Services& s);

  AIHandler(std::shared_ptr<services::AIService> svc, std::size_t max_pdf_bytes)
      : svc_(std::move(svc)), max_pdf_bytes_(max_pdf_bytes) {}

  void ExtractDeadlines(http::Request& r, http::ResponseWriter& w);
  void SummarizeCase(http::Request& r, http::ResponseWriter& w);
  void CaseStrategy(http::Request& r, http::ResponseWriter& w);
  void DraftDocument(http::Request& r, http::ResponseWriter& w);
  void SimilarCases(http::Request& r, http::ResponseWriter& w);

 private:
  std::shared_ptr<services::AIService> svc_;
  std::size_t max_pdf_bytes_;
};

}  // namespace handlers
