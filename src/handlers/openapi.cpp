#include "handlers/openapi.hpp"

#include <map>
#include <set>

namespace handlers {

RouteDoc& RouteDoc::AnswerConst(int status, std::string_view description, std::string_view key,
                                std::string_view value_json) {
  core::json::Writer w;
  w.BeginObject();
  w.Key("type");
  w.String("object");
  w.Key("properties");
  w.BeginObject();
  w.Key(key);
  w.BeginObject();
  w.Key("const");
  w.RawValue(value_json);
  w.EndObject();
  w.EndObject();
  w.Key("required");
  w.BeginArray();
  w.String(key);
  w.EndArray();
  w.Key("additionalProperties");
  w.Bool(false);
  w.EndObject();
  return AnswerRaw(status, description, w.Take());
}

namespace {

using core::json::Writer;

constexpr std::string_view kErrorRef = R"({"$ref":"#/components/schemas/Error"})";

// Path parameters that name rows are UUIDs; the others ({type}, {code}) are codes.
bool IsIdParameter(std::string_view name) {
  auto ends = [&](std::string_view tail) {
    return name.size() >= tail.size() && name.substr(name.size() - tail.size()) == tail;
  };
  return ends("id") || ends("ID") || ends("Id");
}

std::vector<std::string_view> PathParameters(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::size_t open = path.find('{'); open != std::string_view::npos;
       open = path.find('{', open + 1)) {
    std::size_t close = path.find('}', open);
    if (close == std::string_view::npos) break;
    out.push_back(path.substr(open + 1, close - open - 1));
  }
  return out;
}

// "/api/cases/{id}/parties" -> "cases": the first segment below /api groups operations.
std::string Tag(std::string_view path) {
  std::string_view rest = path.starts_with("/api/") ? path.substr(5) : path.substr(1);
  return std::string(rest.substr(0, rest.find('/')));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// The answers of one route: its own, then the error answers that every route of its scope
// can give (the gates in front of the handler, the shared failure statuses).
std::map<int, std::vector<AnswerDoc>> Answers(const Route& route) {
  std::map<int, std::vector<AnswerDoc>> out;
  for (const auto& a : route.doc.answers) out[a.status].push_back(a);
  auto common = [&](int status, std::string_view description) {
    auto& list = out[status];
    for (const auto& a : list) {
      if (!a.plain_text) return;
    }
    list.push_back({status, description});
  };
  // The HTTP layer answers these itself, before any route, in plain text: a malformed
  // request, a header beyond the bounds, a body beyond the server's body budget.
  for (const auto& [status, description] :
       {std::pair<int, std::string_view>{400, "malformed HTTP request"},
        {431, "request header too large, or the server's header budget is spent"},
        {503, "the server's budget for request bodies is spent"}}) {
    AnswerDoc a{status, description};
    a.plain_text = true;
    out[status].push_back(a);
  }
  const Scope scope = route.info.scope;
  // The token gate and the tenant resolver answer in plain text whose text is the JSON
  // error object.
  auto gate = [&](int status, std::string_view description) {
    AnswerDoc a{status, description};
    a.plain_text = true;
    out[status].push_back(a);
  };
  if (scope != Scope::kPublic) gate(401, "missing or invalid bearer token");
  if (scope == Scope::kTenant) {
    gate(400, "invalid X-Tenant-ID, or the caller has no tenant");
    gate(403, "no access to the tenant");
    gate(500, "the tenant could not be resolved");
  }
  if (scope != Scope::kPublic) {
    common(400, "malformed query parameter, or invalid request");
    common(401, "the request carries no user or tenant");
    common(500, "internal error");
    common(503, "the database or a peer is unavailable, or the route's class is at its bound");
    common(504, "the request's deadline passed");
  }
  if (scope == Scope::kTenant) common(403, "no access to the tenant, or no permission");
  if (route.info.permission) common(403, "the role lacks the route's permission");
  return out;
}

void WriteAnswerSchema(Writer& w, core::json::SchemaSet& set, const AnswerDoc& a) {
  if (a.schema) return a.schema(w, set);
  if (!a.raw_schema.empty()) return w.RawValue(a.raw_schema);
  w.RawValue(kErrorRef);
}

void WriteOperation(Writer& w, core::json::SchemaSet& set, const Route& route) {
  const RouteDoc& doc = route.doc;
  w.BeginObject();
  w.Key("summary");
  w.String(doc.summary);
  w.Key("tags");
  w.BeginArray();
  w.String(Tag(route.info.path));
  w.EndArray();
  w.Key("security");
  w.BeginArray();
  if (route.info.scope != Scope::kPublic) {
    w.BeginObject();
    w.Key("bearer");
    w.BeginArray();
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  if (route.info.permission) {
    w.Key("x-permission");
    w.String(auth::PermissionName(*route.info.permission));
  }

  w.Key("parameters");
  w.BeginArray();
  for (auto name : PathParameters(route.info.path)) {
    w.BeginObject();
    w.Key("name");
    w.String(name);
    w.Key("in");
    w.String("path");
    w.Key("required");
    w.Bool(true);
    w.Key("schema");
    w.RawValue(IsIdParameter(name) ? R"({"type":"string","format":"uuid"})"
                                   : R"({"type":"string"})");
    w.EndObject();
  }
  if (route.info.scope == Scope::kTenant)
    w.RawValue(R"({"$ref":"#/components/parameters/TenantID"})");
  for (const auto& q : doc.query) {
    w.BeginObject();
    w.Key("name");
    w.String(q.name);
    w.Key("in");
    w.String("query");
    w.Key("description");
    w.String(q.description);
    w.Key("schema");
    w.BeginObject();
    w.Key("type");
    w.String(q.type);
    if (!q.format.empty()) {
      w.Key("format");
      w.String(q.format);
    }
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();

  if (doc.body || !doc.upload_field.empty()) {
    w.Key("requestBody");
    w.BeginObject();
    if (!doc.body_description.empty()) {
      w.Key("description");
      w.String(doc.body_description);
    }
    w.Key("required");
    w.Bool(true);
    w.Key("content");
    w.BeginObject();
    if (doc.body) {
      w.Key("application/json");
      w.BeginObject();
      w.Key("schema");
      doc.body(w, set);
      w.EndObject();
    }
    if (!doc.upload_field.empty()) {
      w.Key("multipart/form-data");
      w.BeginObject();
      w.Key("schema");
      w.BeginObject();
      w.Key("type");
      w.String("object");
      w.Key("properties");
      w.BeginObject();
      w.Key(doc.upload_field);
      w.RawValue(R"({"type":"string","contentMediaType":"application/octet-stream"})");
      w.EndObject();
      w.Key("required");
      w.BeginArray();
      w.String(doc.upload_field);
      w.EndArray();
      w.EndObject();
      w.EndObject();
    }
    w.EndObject();
    w.EndObject();
  }

  w.Key("responses");
  w.BeginObject();
  for (const auto& [status, answers] : Answers(route)) {
    w.Key(std::to_string(status));
    w.BeginObject();
    std::string description;
    std::vector<const AnswerDoc*> json;
    bool plain = false;
    std::string_view binary;
    for (const auto& a : answers) {
      if (a.binary) binary = a.media;
      if (description.find(a.description) == std::string::npos) {
        if (!description.empty()) description += "; ";
        description += a.description;
      }
      if (a.plain_text) {
        plain = true;
      } else if (!a.no_body && !a.binary) {
        json.push_back(&a);
      }
    }
    w.Key("description");
    w.String(description);
    if (json.empty() && !plain && binary.empty()) {
      w.EndObject();
      continue;
    }
    w.Key("content");
    w.BeginObject();
    if (!json.empty()) {
      w.Key("application/json");
      w.BeginObject();
      w.Key("schema");
      if (json.size() == 1) {
        WriteAnswerSchema(w, set, *json[0]);
      } else {
        w.BeginObject();
        w.Key("anyOf");
        w.BeginArray();
        for (const AnswerDoc* a : json) WriteAnswerSchema(w, set, *a);
        w.EndArray();
        w.EndObject();
      }
      w.EndObject();
    }
    if (plain) {
      w.Key("text/plain");
      w.RawValue(R"({"schema":{"type":"string"}})");
    }
    if (!binary.empty()) {
      w.Key(binary);
      w.RawValue(R"({"schema":{"type":"string","contentMediaType":"application/octet-stream"}})");
    }
    w.EndObject();
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
}

}  // namespace

std::string OpenAPIDocument(const std::vector<Route>& routes) {
  core::json::SchemaSet set;
  // Paths in the order the table first names them, methods in table order beneath.
  std::vector<std::string_view> paths;
  std::map<std::string_view, std::vector<const Route*>, std::less<>> by_path;
  for (const auto& r : routes) {
    auto [it, fresh] = by_path.try_emplace(r.info.path);
    if (fresh) paths.push_back(r.info.path);
    it->second.push_back(&r);
  }
  Writer paths_out;
  paths_out.BeginObject();
  for (auto path : paths) {
    paths_out.Key(path);
    paths_out.BeginObject();
    for (const Route* r : by_path[path]) {
      paths_out.Key(Lower(r->info.method));
      WriteOperation(paths_out, set, *r);
    }
    paths_out.EndObject();
  }
  paths_out.EndObject();

  Writer w;
  w.BeginObject();
  w.Key("openapi");
  w.String("3.1.0");
  w.Key("info");
  w.RawValue(R"({"title":"tarvo API","version":"1",)"
             R"("description":"Case files, procedural deadlines and appointments of law firms. )"
             R"(Every route below /api/ except this document takes a bearer token; tenant )"
             R"(routes act for the tenant named by X-Tenant-ID, or the caller's first tenant )"
             R"(when the header is absent. Errors are {\"error\": \"message\"}."})");
  w.Key("components");
  w.BeginObject();
  w.Key("securitySchemes");
  w.RawValue(R"({"bearer":{"type":"http","scheme":"bearer","bearerFormat":"JWT"}})");
  w.Key("parameters");
  w.RawValue(R"({"TenantID":{"name":"X-Tenant-ID","in":"header","required":false,)"
             R"("description":"the tenant to act for; without it the caller's first tenant",)"
             R"("schema":{"type":"string","format":"uuid"}}})");
  w.Key("schemas");
  w.BeginObject();
  w.Key("Error");
  w.RawValue(R"({"type":"object","properties":{"error":{"type":"string"}},)"
             R"("required":["error"],"additionalProperties":false})");
  for (const auto& [name, schema] : set.schemas()) {
    w.Key(name);
    w.RawValue(schema);
  }
  w.EndObject();
  w.EndObject();
  w.Key("paths");
  w.RawValue(paths_out.str());
  w.EndObject();
  return w.Take();
}

}  // namespace handlers
