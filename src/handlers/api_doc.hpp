#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_schema.hpp"

// What the API description says of one route, declared beside the route itself so that the
// description follows the code: the records named here are the ones the handler reads and
// writes, and their schemas come from the records' field lists.
namespace handlers {

using SchemaFn = void (*)(core::json::Writer&, core::json::SchemaSet&);

template <class T>
void AnswerSchema(core::json::Writer& w, core::json::SchemaSet& set) {
  core::json::WriteSchema<T>(w, set, core::json::SchemaUse::kAnswer);
}
template <class T>
void BodySchema(core::json::Writer& w, core::json::SchemaSet& set) {
  core::json::WriteSchema<T>(w, set, core::json::SchemaUse::kBody);
}

struct QueryDoc {
  std::string_view name;
  std::string_view type;  // "string", "integer", "boolean"
  std::string_view description;
  std::string_view format = {};
  std::vector<std::string_view> values = {};  // a closed set of texts, when it is one
};

// A header of the request or of an answer that the route reads or sends.
struct HeaderDoc {
  std::string_view name;
  std::string_view description;
  std::string_view schema = R"({"type":"string"})";
  int status = 0;  // of an answer header: the answer that carries it
};

struct AnswerDoc {
  int status = 0;
  std::string_view description;
  SchemaFn schema = nullptr;    // null: the error object {"error": "..."}
  std::string raw_schema = {};  // a schema written out, for small ad-hoc answers
  bool no_body = false;
  bool plain_text = false;  // answered by the HTTP layer before any route: text/plain
  bool binary = false;      // a file: media names its type ("*/*": the type it was stored with)
  std::string_view media = "*/*";
};

// A constraint on one member of a request body that its C++ type does not carry, as JSON
// Schema members ("maxLength":500). member names a path of properties: "items.description"
// reaches into the list of items.
struct MemberDoc {
  std::string member;
  std::string schema_members;
};

struct RouteDoc {
  std::string_view operation_id;  // unique, lowerCamelCase: "listCases"
  std::string_view summary;
  std::string_view description;
  std::string_view tag;  // the module's, from Routes::Tag
  // The body members a request must carry; nullopt until the route says (AllOptional: none).
  std::optional<std::vector<std::string_view>> required;
  std::vector<MemberDoc> members;
  std::vector<QueryDoc> query;
  SchemaFn body = nullptr;
  std::string_view body_description;
  std::string_view upload_field;  // a multipart/form-data body with this file part
  std::vector<AnswerDoc> answers;
  std::vector<HeaderDoc> request_headers;
  std::vector<HeaderDoc> answer_headers;
  // Reads and writes of the route carry the record's version (ETag, If-Match).
  bool versioned = false;

  // The operation's id, which generated clients name their call by.
  RouteDoc& Id(std::string_view id) {
    operation_id = id;
    return *this;
  }
  RouteDoc& Summary(std::string_view text) {
    summary = text;
    return *this;
  }
  // What a caller needs to know beyond the summary: what the route checks, what it changes.
  RouteDoc& Description(std::string_view text) {
    description = text;
    return *this;
  }
  // The members of the JSON body without which the route answers 400.
  RouteDoc& Required(std::initializer_list<std::string_view> names) {
    required.emplace(names);
    return *this;
  }
  // Every member of the body may be absent (updates that keep what is not sent).
  RouteDoc& AllOptional() {
    required.emplace();
    return *this;
  }
  // The longest text, in characters, that the route takes in member.
  RouteDoc& MaxLength(std::string_view member, std::size_t characters) {
    members.push_back({std::string(member), "\"maxLength\":" + std::to_string(characters)});
    return *this;
  }
  // The text form of member: "email", "date", "uuid".
  RouteDoc& Format(std::string_view member, std::string_view format) {
    members.push_back({std::string(member), "\"format\":\"" + std::string(format) + "\""});
    return *this;
  }
  // The closed set of texts member takes.
  RouteDoc& OneOf(std::string_view member, std::span<const std::string_view> values) {
    std::string list = "\"enum\":[";
    for (std::size_t i = 0; i < values.size(); ++i) {
      list += (i ? ",\"" : "\"") + std::string(values[i]) + "\"";
    }
    members.push_back({std::string(member), list + "]"});
    return *this;
  }
  RouteDoc& OneOf(std::string_view member, std::initializer_list<std::string_view> values) {
    return OneOf(member, std::span<const std::string_view>(values.begin(), values.size()));
  }
  RouteDoc& Query(std::string_view name, std::string_view type, std::string_view description,
                  std::string_view format = {}) {
    query.push_back({name, type, description, format});
    return *this;
  }
  // A text parameter that takes one of a closed set of values.
  RouteDoc& QueryOneOf(std::string_view name, std::string_view description,
                       std::span<const std::string_view> values) {
    query.push_back({name, "string", description, {}, {values.begin(), values.end()}});
    return *this;
  }
  RouteDoc& QueryOneOf(std::string_view name, std::string_view description,
                       std::initializer_list<std::string_view> values) {
    return QueryOneOf(name, description,
                      std::span<const std::string_view>(values.begin(), values.size()));
  }
  template <class T>
  RouteDoc& Body(std::string_view description = {}) {
    body = &BodySchema<T>;
    body_description = description;
    return *this;
  }
  // A JSON body whose schema fn writes (a component given as text, say).
  RouteDoc& BodyWith(SchemaFn fn, std::string_view description = {}) {
    body = fn;
    body_description = description;
    return *this;
  }
  // The route also takes multipart/form-data with a file in the part named field.
  RouteDoc& FileUpload(std::string_view field) {
    upload_field = field;
    return *this;
  }
  template <class T>
  RouteDoc& Answer(int status, std::string_view description) {
    answers.push_back({status, description, &AnswerSchema<T>});
    return *this;
  }
  // An answer whose schema is given as text: {"status": "archived"} and the like.
  RouteDoc& AnswerRaw(int status, std::string_view description, std::string schema) {
    answers.push_back({status, description, nullptr, std::move(schema)});
    return *this;
  }
  // An answer in plain text.
  RouteDoc& PlainText(int status, std::string_view description) {
    AnswerDoc a{status, description};
    a.plain_text = true;
    answers.push_back(a);
    return *this;
  }
  // A file answered in the content type media.
  RouteDoc& Binary(int status, std::string_view description, std::string_view media = "*/*") {
    AnswerDoc a{status, description};
    a.binary = true;
    a.media = media;
    answers.push_back(a);
    return *this;
  }
  // An answer without a body (204).
  RouteDoc& NoBody(int status, std::string_view description) {
    answers.push_back({status, description, nullptr, {}, true});
    return *this;
  }
  // {"<key>": <value>} with one fixed member, such as {"status": "archived"}.
  RouteDoc& AnswerConst(int status, std::string_view description, std::string_view key,
                        std::string_view value_json);
  // A header the route reads.
  RouteDoc& RequestHeader(std::string_view name, std::string_view description,
                          std::string_view schema = R"({"type":"string"})") {
    request_headers.push_back({name, description, schema});
    return *this;
  }
  // A header the answer of status carries.
  RouteDoc& AnswerHeader(int status, std::string_view name, std::string_view description) {
    answer_headers.push_back({name, description, R"({"type":"string"})", status});
    return *this;
  }
  // The route answers the record's version as ETag and, when it writes, honours If-Match.
  RouteDoc& Versioned() {
    versioned = true;
    return *this;
  }
  // Error answers ({"error": "..."}) that this route gives beyond those of every route
  // (400 for a malformed query, 401 without a valid token, 500, 503 and 504).
  RouteDoc& Errors(std::initializer_list<std::pair<int, std::string_view>> errors) {
    for (const auto& [status, description] : errors) answers.push_back({status, description});
    return *this;
  }
};

}  // namespace handlers
