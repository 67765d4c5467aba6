#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/json_schema.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "models/party.hpp"

namespace models {

// A party of one of the firm's files whose name matches a name asked for. A hit on a walled
// case the caller may not see carries only case_number, score, exact, conflict and
// restricted: the conflict shows, the file does not.
struct ConflictHit {
  std::optional<core::Uuid> party_id;
  std::optional<std::string> party_name;
  std::optional<std::string> role;
  std::optional<PartySide> side;
  std::optional<core::Uuid> case_id;
  std::string case_number;
  std::optional<std::string> case_title;
  std::optional<std::string> case_status;
  bool restricted = false;
  double score = 0;    // trigram similarity of the folded names, 1 for the same
  bool exact = false;  // the folded names are the same
  bool conflict = false;

  static constexpr auto Fields() {
    using core::json::kOmitEmpty;
    using T = ConflictHit;
    return std::tuple{TARVO_FIELD(party_id, kOmitEmpty),
                      TARVO_FIELD(party_name, kOmitEmpty),
                      TARVO_FIELD(role, kOmitEmpty),
                      TARVO_FIELD(side, kOmitEmpty),
                      TARVO_FIELD(case_id, kOmitEmpty),
                      TARVO_FIELD(case_number),
                      TARVO_FIELD(case_title, kOmitEmpty),
                      TARVO_FIELD(case_status, kOmitEmpty),
                      TARVO_FIELD(restricted),
                      TARVO_FIELD(score),
                      TARVO_FIELD(exact),
                      TARVO_FIELD(conflict)};
  }
};

// One name of a check and its hits, exact matches first, then by score.
struct ConflictNameResult {
  std::string name;
  PartySide side = PartySide::kClient;  // the side the name is to stand on
  bool conflict = false;                // any hit is a conflict
  std::vector<ConflictHit> hits;

  static constexpr auto Fields() {
    using T = ConflictNameResult;
    return std::tuple{TARVO_FIELD(name), TARVO_FIELD(side), TARVO_FIELD(conflict),
                      TARVO_FIELD(hits)};
  }
};

// A conflict check as documented: who ran it, when, for which case, and what it found.
struct ConflictCheck {
  core::Uuid id;
  std::optional<core::Uuid> case_id;
  core::Uuid checked_by;
  core::Timestamp checked_at;
  bool conflict = false;
  std::vector<ConflictNameResult> results;

  static constexpr auto Fields() {
    using core::json::kOmitEmpty;
    using T = ConflictCheck;
    return std::tuple{TARVO_FIELD(id),         TARVO_FIELD(case_id, kOmitEmpty),
                      TARVO_FIELD(checked_by), TARVO_FIELD(checked_at),
                      TARVO_FIELD(conflict),   TARVO_FIELD(results)};
  }
};

// The body of a check: names are texts (to stand as clients) or {"name", "side"} objects,
// read by the handler; case_id names the case the check is for, whose own parties are no hits.
struct ConflictCheckInput {
  core::json::Raw names;
  std::optional<core::Uuid> case_id;

  static constexpr auto Fields() {
    using T = ConflictCheckInput;
    return std::tuple{TARVO_FIELD(names), TARVO_FIELD(case_id)};
  }

  // The bounds the handler checks: 1 to 50 names of 1 to 500 characters each.
  static constexpr std::string_view kNamesSchema =
      R"({"type":"array","minItems":1,"maxItems":50,"description":"a text stands for a )"
      R"(client to be; an object gives the side the name is to stand on","items":{"anyOf":[)"
      R"({"type":"string","minLength":1,"maxLength":500},)"
      R"({"type":"object","required":["name"],"properties":{)"
      R"("name":{"type":"string","minLength":1,"maxLength":500},)"
      R"("side":{"anyOf":[{"type":"string","enum":["client","opponent","other"]},)"
      R"({"type":"null"}]}}}]}})";
  static bool DescribeRaw(std::string_view member, core::json::Writer& w,
                          core::json::SchemaSet& set, core::json::SchemaUse) {
    if (member != "names") return false;
    w.BeginObject();
    w.Key("$ref");
    w.String(set.Named("ConflictCheckNames", kNamesSchema));
    w.EndObject();
    return true;
  }
};

// The answer of a party's creation: the party and the hits of the check its name ran.
struct CreatedParty : Party {
  std::vector<ConflictHit> conflicts;

  static constexpr auto Fields() {
    using T = CreatedParty;
    return std::tuple_cat(Party::Fields(), std::tuple{TARVO_FIELD(conflicts)});
  }
};

// One hit of a search across the firm's files, best first.
struct SearchHit {
  std::string type;  // "case", "party", "note", "deadline", "document", "appointment"
  core::Uuid id;
  std::optional<core::Uuid> case_id;
  std::optional<std::string> case_number;
  std::string title;
  std::string snippet;  // HTML-escaped text, the matched words in <mark>…</mark>
  double rank = 0;

  static constexpr auto Fields() {
    using core::json::kOmitEmpty;
    using T = SearchHit;
    return std::tuple{TARVO_FIELD(type),
                      TARVO_FIELD(id),
                      TARVO_FIELD(case_id, kOmitEmpty),
                      TARVO_FIELD(case_number, kOmitEmpty),
                      TARVO_FIELD(title),
                      TARVO_FIELD(snippet),
                      TARVO_FIELD(rank)};
  }
};

}  // namespace models
