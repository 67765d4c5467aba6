#include "services/ai_tools.hpp"

#include <array>
#include <utility>

namespace services::ai {

const Tool kDeadlineExtractionTool{"extract_deadlines", R"json({
  "name": "extract_deadlines",
  "description": "Extract all legal deadlines found in the document. Return each deadline with its details.",
  "input_schema": {
    "type": "object",
    "properties": {
      "deadlines": {
        "type": "array",
        "description": "List of extracted deadlines",
        "items": {
          "type": "object",
          "properties": {
            "title": {"type": "string", "description": "Short title describing the deadline (e.g. 'Statement of Defence', 'Reply to Counterclaim')"},
            "due_date": {"type": ["string", "null"], "description": "Absolute due date in YYYY-MM-DD format if determinable, null otherwise"},
            "duration_value": {"type": "integer", "description": "Numeric duration value (e.g. 3 for '3 months')"},
            "duration_unit": {"type": "string", "enum": ["days", "weeks", "months"], "description": "Unit of the duration period"},
            "timing": {"type": "string", "enum": ["after", "before"], "description": "Whether the deadline is before or after the trigger event"},
            "trigger_event": {"type": "string", "description": "The event that triggers this deadline (e.g. 'service of the Statement of Claim')"},
            "rule_reference": {"type": "string", "description": "Legal rule reference (e.g. 'Rule 23 RoP', 'Rule 222 RoP', '§ 276 ZPO')"},
            "confidence": {"type": "number", "minimum": 0, "maximum": 1, "description": "Confidence score from 0.0 to 1.0"},
            "source_quote": {"type": "string", "description": "The exact quote from the document where this deadline was found"}
          },
          "required": ["title", "duration_value", "duration_unit", "timing", "trigger_event", "rule_reference", "confidence", "source_quote"]
        }
      }
    },
    "required": ["deadlines"]
  }
})json"};

const Tool kCaseStrategyTool{"case_strategy", R"json({
  "name": "case_strategy",
  "description": "Provide strategic case analysis with next steps, risk assessment, and timeline optimization.",
  "input_schema": {
    "type": "object",
    "properties": {
      "summary": {"type": "string", "description": "Executive summary of the case situation and strategic outlook (2-4 sentences)"},
      "next_steps": {
        "type": "array",
        "description": "Recommended next actions in priority order",
        "items": {
          "type": "object",
          "properties": {
            "priority": {"type": "string", "enum": ["high", "medium", "low"]},
            "action": {"type": "string", "description": "Specific recommended action"},
            "reasoning": {"type": "string", "description": "Why this action is recommended"},
            "deadline": {"type": "string", "description": "Suggested deadline in YYYY-MM-DD format, if applicable"}
          },
          "required": ["priority", "action", "reasoning"]
        }
      },
      "risk_assessment": {
        "type": "array",
        "description": "Key risks and mitigation strategies",
        "items": {
          "type": "object",
          "properties": {
            "level": {"type": "string", "enum": ["high", "medium", "low"]},
            "risk": {"type": "string", "description": "Description of the risk"},
            "mitigation": {"type": "string", "description": "Recommended mitigation strategy"}
          },
          "required": ["level", "risk", "mitigation"]
        }
      },
      "timeline": {
        "type": "array",
        "description": "Optimized timeline of upcoming milestones and events",
        "items": {
          "type": "object",
          "properties": {
            "date": {"type": "string", "description": "Date in YYYY-MM-DD format"},
            "event": {"type": "string", "description": "Description of the milestone or event"},
            "importance": {"type": "string", "enum": ["critical", "important", "routine"]}
          },
          "required": ["date", "event", "importance"]
        }
      }
    },
    "required": ["summary", "next_steps", "risk_assessment", "timeline"]
  }
})json"};

const Tool kSimilarCaseTool{"rank_similar_cases", R"json({
  "name": "rank_similar_cases",
  "description": "Rank the provided UPC cases by relevance to the query case and explain why each is similar.",
  "input_schema": {
    "type": "object",
    "properties": {
      "cases": {
        "type": "array",
        "description": "UPC cases ranked by relevance (most relevant first)",
        "items": {
          "type": "object",
          "properties": {
            "case_id": {"type": "string", "description": "The ID of the UPC case from the provided list"},
            "relevance": {"type": "number", "minimum": 0, "maximum": 1, "description": "Relevance score from 0.0 to 1.0"},
            "explanation": {"type": "string", "description": "Why this case is relevant — what legal issues, parties, patents, or procedural aspects are similar"},
            "key_holdings": {"type": "string", "description": "Key holdings or legal principles from this case that are relevant"}
          },
          "required": ["case_id", "relevance", "explanation", "key_holdings"]
        }
      }
    },
    "required": ["cases"]
  }
})json"};

const Operation kExtractDeadlines{
    "claude-sonnet-4-5", 4096,
    "You are a legal deadline extraction assistant for German and UPC (Unified Patent Court) "
    "patent litigation.\n\nYour task is to extract all legal deadlines, time limits, and "
    "procedural time periods from the provided document.\n\nFor each deadline found, "
    "extract:\n- A clear title describing the deadline\n- The absolute due date if it can be "
    "determined from the document\n- The duration (value + unit: days/weeks/months)\n- "
    "Whether it runs before or after a trigger event\n- The trigger event that starts the "
    "deadline\n- The legal rule reference (e.g. Rule 23 RoP, § 276 ZPO)\n- Your confidence "
    "level (0.0-1.0) in the extraction\n- The exact source quote from the document\n\nBe "
    "thorough: extract every deadline mentioned, including conditional ones. If a deadline "
    "references another deadline (e.g. \"within 2 months of the defence\"), capture that "
    "relationship in the trigger_event field.\n\nIf the document contains no deadlines, "
    "return an empty list.",
    &kDeadlineExtractionTool};

const Operation kSummarizeCase{
    "claude-sonnet-4-5", 512,
    "You are a legal case summary assistant for German and UPC patent litigation case "
    "management.\n\nGiven a case's details, recent events, and deadlines, produce a concise "
    "2-3 sentence summary of what matters right now. Focus on:\n- The most urgent upcoming "
    "deadline\n- Recent significant events\n- The current procedural stage\n\nWrite in "
    "clear, professional language suitable for a lawyer reviewing their case list. Be "
    "specific about dates and deadlines.",
    nullptr};

const Operation kCaseStrategy{
    "claude-opus-4-6", 4096,
    "You are a senior litigation strategist specializing in German law and UPC (Unified "
    "Patent Court) patent proceedings.\n\nAnalyze the case thoroughly and provide:\n1. An "
    "executive summary of the current strategic position\n2. Prioritized next steps with "
    "clear reasoning\n3. Risk assessment with mitigation strategies\n4. An optimized timeline "
    "of upcoming milestones\n\nConsider:\n- Procedural deadlines and their implications\n- "
    "Strength of the parties' positions based on available information\n- Potential "
    "settlement opportunities\n- Cost-efficiency of different strategic approaches\n- "
    "UPC-specific procedural peculiarities if applicable (bifurcation, preliminary "
    "injunctions, etc.)\n\nBe practical and actionable. Avoid generic advice — tailor "
    "recommendations to the specific case data provided.",
    &kCaseStrategyTool};

const Operation kDraftDocument{
    "claude-sonnet-4-20250514", 8192,
    "You are an expert legal document drafter for German and UPC (Unified Patent Court) "
    "patent litigation.\n\nYou draft professional legal documents in the requested language, "
    "following proper legal formatting conventions.\n\nGuidelines:\n- Use proper legal "
    "structure with numbered sections and paragraphs\n- Include standard legal formalities "
    "(headers, salutations, signatures block)\n- Reference relevant legal provisions (BGB, "
    "ZPO, UPC Rules of Procedure, etc.)\n- Use precise legal terminology appropriate for the "
    "jurisdiction\n- Include placeholders in [BRACKETS] for information that needs to be "
    "filled in\n- Base the content on the provided case data and instructions\n- Output the "
    "document as clean text with proper formatting",
    nullptr};

const Operation kFindSimilarCases{
    "claude-sonnet-4-20250514", 4096,
    "You are a UPC (Unified Patent Court) case law expert.\n\nGiven a case description and a "
    "list of UPC cases from the database, rank the cases by relevance and explain why each "
    "one is similar or relevant.\n\nConsider:\n- Similar patents or technology areas\n- Same "
    "parties or representatives\n- Similar legal issues (infringement, validity, "
    "injunctions, etc.)\n- Similar procedural situations\n- Relevant legal principles that "
    "could apply\n\nOnly include cases that are genuinely relevant (relevance > 0.3). Order "
    "by relevance descending.",
    &kSimilarCaseTool};

namespace {

using core::json::Node;

// Whether a value of this kind is of the JSON Schema type named.
bool IsOfType(const Node& value, std::string_view type) {
  switch (value.kind) {
    case Node::Kind::kNull:
      return type == "null";
    case Node::Kind::kBool:
      return type == "boolean";
    case Node::Kind::kNumber:
      // Whether a number is whole is for its decoding to say.
      return type == "number" || type == "integer";
    case Node::Kind::kString:
      return type == "string";
    case Node::Kind::kArray:
      return type == "array";
    case Node::Kind::kObject:
      return type == "object";
  }
  return false;
}

// The first shortfall of value against schema, with the path to it.
std::string SchemaError(const Node& schema, const Node& value, const std::string& path) {
  if (const Node* type = schema.Find("type")) {
    bool allowed = type->kind == Node::Kind::kString && IsOfType(value, type->text);
    for (const Node& t : type->items) allowed = allowed || IsOfType(value, t.text);
    if (!allowed) return path + ": wrong type (" + std::string(type->raw) + " expected)";
  }
  if (value.kind == Node::Kind::kObject) {
    if (const Node* required = schema.Find("required")) {
      for (const Node& name : required->items) {
        if (!value.Find(name.text)) return path + "." + name.text + ": missing";
      }
    }
    if (const Node* properties = schema.Find("properties")) {
      for (const auto& [name, sub] : properties->members) {
        const Node* member = value.Find(name);
        if (!member) continue;
        if (auto msg = SchemaError(sub, *member, path + "." + name); !msg.empty()) return msg;
      }
    }
  }
  if (value.kind == Node::Kind::kArray) {
    if (const Node* items = schema.Find("items")) {
      for (std::size_t i = 0; i < value.items.size(); ++i) {
        auto msg = SchemaError(*items, value.items[i], path + "[" + std::to_string(i) + "]");
        if (!msg.empty()) return msg;
      }
    }
  }
  return {};
}

}  // namespace

std::string ToolInputError(const Tool& tool, const core::json::Node& input) {
  // The definitions are constants of this file; their nodes point into them.
  auto definition = core::json::Parse(tool.definition);
  const Node* schema = definition ? definition->Find("input_schema") : nullptr;
  if (!schema) return "the definition of " + std::string(tool.name) + " is no schema";
  return SchemaError(*schema, input, "input");
}

std::string_view TemplateDescription(std::string_view template_type) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTable{{
      {"klageschrift",
       "Klageschrift (Statement of Claim) — formal complaint initiating legal proceedings"},
      {"klageerwiderung",
       "Klageerwiderung (Statement of Defence) — formal response to a statement of claim"},
      {"abmahnung",
       "Abmahnung (Cease and Desist Letter) — formal warning letter demanding cessation of an "
       "activity"},
      {"schriftsatz", "Schriftsatz (Legal Brief) — formal legal submission to the court"},
      {"berufung", "Berufungsschrift (Appeal Brief) — formal appeal against a court decision"},
      {"antrag", "Antrag (Motion/Application) — formal application or motion to the court"},
      {"stellungnahme",
       "Stellungnahme (Statement/Position Paper) — formal response or position paper"},
      {"gutachten", "Gutachten (Legal Opinion/Expert Report) — detailed legal analysis or opinion"},
      {"vertrag", "Vertrag (Contract/Agreement) — legal contract or agreement between parties"},
      {"vollmacht", "Vollmacht (Power of Attorney) — formal authorization document"},
      {"upc_claim", "UPC Statement of Claim — claim filed at the Unified Patent Court"},
      {"upc_defence", "UPC Statement of Defence — defence filed at the Unified Patent Court"},
      {"upc_counterclaim",
       "UPC Counterclaim for Revocation — counterclaim for patent revocation at the UPC"},
      {"upc_injunction",
       "UPC Application for Provisional Measures — application for injunctive relief at the "
       "UPC"},
  }};
  for (const auto& [type, description] : kTable) {
    if (type == template_type) return description;
  }
  return template_type;
}

}  // namespace services::ai
