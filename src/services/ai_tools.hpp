#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"

// The fixed texts of the AI requests: the three tools the model is made to call, with their
// input schemas, and the system prompts, models and token limits of the five operations.
namespace services::ai {

struct Tool {
  std::string_view name;
  std::string_view definition;  // {"name", "description", "input_schema"} as JSON text
};

extern const Tool kDeadlineExtractionTool;  // "extract_deadlines"
extern const Tool kCaseStrategyTool;        // "case_strategy"
extern const Tool kSimilarCaseTool;         // "rank_similar_cases"

// Where a tool input falls short of the tool's input schema, at any depth: a member the schema
// requires that is missing, or a value of a JSON type the schema does not allow
// ("deadlines[1].timing: missing"); "" when it does not. Enumerations and ranges are left to
// the reader of the answer.
std::string ToolInputError(const Tool& tool, const core::json::Node& input);

// One operation's request: model, token limit, system prompt, and the tool it must call
// (null for an answer in text).
struct Operation {
  std::string_view model;
  int max_tokens;
  std::string_view system;
  const Tool* tool;
};

extern const Operation kExtractDeadlines;
extern const Operation kSummarizeCase;
extern const Operation kCaseStrategy;
extern const Operation kDraftDocument;
extern const Operation kFindSimilarCases;

// The drafting prompt's description of a template type; the type itself when unknown.
std::string_view TemplateDescription(std::string_view template_type);

}  // namespace services::ai
