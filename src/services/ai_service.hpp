#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/messages_client.hpp"
#include "core/error.hpp"
#include "core/uuid.hpp"
#include "db/db.hpp"
#include "models/ai.hpp"

namespace services {

// The AI features: each operation is one Messages API call whose answer is read as text or
// as the input of the one tool the model must call. What the model says is data: it is
// decoded into fixed records, never run, and it cannot name rows outside what the operation
// gave it (case data is read for the caller's tenant only, decisions only from the batch
// shown to the model).
class AIService {
 public:
  // case_law: where the published decisions (velder.cases) are read; null when absent.
  // case_law_url: the site their links point to.
  AIService(std::shared_ptr<db::Pool> pool, std::shared_ptr<db::Pool> case_law,
            std::shared_ptr<clients::MessagesClient> client, std::string case_law_url)
      : pool_(std::move(pool)),
        case_law_(std::move(case_law)),
        client_(std::move(client)),
        case_law_url_(std::move(case_law_url)) {}

  // The deadlines of a PDF, given as its Base64 text (which the request carries as it is),
  // or of a text when there is no PDF. nullopt: the model gave no list.
  core::Result<std::optional<std::vector<models::ExtractedDeadline>>> ExtractDeadlines(
      std::string_view pdf_base64, std::string_view text) const;
  // A short summary, also stored as the case's ai_summary.
  core::Result<std::string> SummarizeCase(const db::Param& viewer, const core::Uuid& tenant,
                                          const core::Uuid& id) const;
  // The strategy, also stored (as JSON) as the case's ai_summary.
  core::Result<models::StrategyRecommendation> CaseStrategy(const db::Param& viewer,
                                                            const core::Uuid& tenant,
                                                            const core::Uuid& id) const;
  core::Result<models::DocumentDraft> DraftDocument(const db::Param& viewer,
                                                    const core::Uuid& tenant, const core::Uuid& id,
                                                    std::string_view template_type,
                                                    std::string_view instructions,
                                                    std::string_view language) const;
  // Published decisions like the case (the all-zero id: none) and the description;
  // nullopt when none passed.
  core::Result<std::optional<std::vector<models::SimilarCase>>> FindSimilarCases(
      const db::Param& viewer, const core::Uuid& tenant, const core::Uuid& id,
      std::string_view description) const;

 private:
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<db::Pool> case_law_;
  std::shared_ptr<clients::MessagesClient> client_;
  std::string case_law_url_;
};

}  // namespace services
