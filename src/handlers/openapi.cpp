#include "handlers/openapi.hpp"

#include <algorithm>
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

// "time-entries" -> "timeEntry": the lowerCamelCase singular of a path segment.
std::string CamelSingular(std::string_view segment) {
  std::string out;
  bool upper = false;
  for (char c : segment) {
    if (c == '-' || c == '_') {
      upper = true;
      continue;
    }
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  if (out.ends_with("ies")) {
    out.replace(out.size() - 3, 3, "y");
  } else if (out.ends_with('s')) {
    out.pop_back();
  }
  return out;
}

bool IsLowerCamel(std::string_view id) {
  if (id.empty() || id[0] < 'a' || id[0] > 'z') return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Where one schema member of a body sits in its text, for the constraints a route adds.
struct Insertion {
  std::size_t at;
  std::string text;
};

// The schema that a value of schema s takes when present: the non-null option of a
// nullable schema.
const core::json::Node* Present(const core::json::Node* s) {
  if (const auto* any = s->Find("anyOf")) {
    for (const auto& option : any->items) {
      const auto* type = option.Find("type");
      if (!type || type->text != "null") return &option;
    }
  }
  return s;
}

// The body's schema with the route's required members and member constraints written into
// it; what does not fit (a member the body has not) goes to gaps.
std::string ConstrainedBody(const Route& route, core::json::SchemaSet& set,
                            std::vector<std::string>* gaps) {
  const RouteDoc& doc = route.doc;
  Writer body;
  doc.body(body, set);
  std::string text = body.Take();
  if (!doc.members.empty() || (doc.required && !doc.required->empty())) {
    auto parsed = core::json::Parse(text);
    if (!parsed) return text;
    const core::json::Node& root = *parsed;
    auto offset = [&](const core::json::Node& n) {
      return static_cast<std::size_t>(n.raw.data() - text.data()) + 1;
    };
    auto separated = [](const core::json::Node& n, std::string members) {
      return n.members.empty() ? members : members + ",";
    };
    std::vector<Insertion> insertions;
    const core::json::Node* top = Present(&root);
    const core::json::Node* properties = top->Find("properties");
    if (doc.required && !doc.required->empty()) {
      std::string list = "\"required\":[";
      for (std::size_t i = 0; i < doc.required->size(); ++i) {
        std::string_view name = (*doc.required)[i];
        if ((!properties || !properties->Find(name)) && gaps) {
          gaps->push_back(std::string(route.info.method) + " " + std::string(route.info.path) +
                          ": .Required names \"" + std::string(name) +
                          "\", which the body has not");
        }
        list += (i ? ",\"" : "\"") + std::string(name) + "\"";
      }
      insertions.push_back({offset(*top), separated(*top, list + "]")});
    }
    for (const auto& m : doc.members) {
      const core::json::Node* at = top;
      std::string_view rest = m.member;
      while (at && !rest.empty()) {
        std::size_t dot = rest.find('.');
        std::string_view name = rest.substr(0, dot);
        rest = dot == std::string_view::npos ? "" : rest.substr(dot + 1);
        at = Present(at);
        if (const auto* type = at->Find("type"); type && type->text == "array") {
          at = at->Find("items");
          if (!at) break;
          at = Present(at);
        }
        const auto* props = at->Find("properties");
        at = props ? props->Find(name) : nullptr;
      }
      if (!at) {
        if (gaps) {
          gaps->push_back(std::string(route.info.method) + " " + std::string(route.info.path) +
                          ": a constraint names \"" + m.member + "\", which the body has not");
        }
        continue;
      }
      at = Present(at);
      insertions.push_back({offset(*at), separated(*at, m.schema_members)});
    }
    std::sort(insertions.begin(), insertions.end(),
              [](const Insertion& a, const Insertion& b) { return a.at > b.at; });
    for (const auto& i : insertions) text.insert(i.at, i.text);
  }
  return text;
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
  if (!doc.operation_id.empty()) {
    w.Key("operationId");
    w.String(doc.operation_id);
  }
  w.Key("summary");
  w.String(doc.summary);
  if (!doc.description.empty()) {
    w.Key("description");
    w.String(doc.description);
  }
  w.Key("tags");
  w.BeginArray();
  w.String(doc.tag.empty() ? Tag(route.info.path) : std::string(doc.tag));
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
  const std::string described_path = DescribedPath(route.info.path);
  for (auto name : PathParameters(described_path)) {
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
    if (!q.values.empty()) {
      w.Key("enum");
      w.BeginArray();
      for (auto v : q.values) w.String(v);
      w.EndArray();
    }
    w.EndObject();
    w.EndObject();
  }
  for (const auto& h : doc.request_headers) {
    w.BeginObject();
    w.Key("name");
    w.String(h.name);
    w.Key("in");
    w.String("header");
    w.Key("description");
    w.String(h.description);
    w.Key("schema");
    w.RawValue(h.schema);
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
      w.RawValue(ConstrainedBody(route, set, nullptr));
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
    bool headers = false;
    for (const auto& h : doc.answer_headers) {
      if (h.status != status) continue;
      if (!headers) {
        w.Key("headers");
        w.BeginObject();
        headers = true;
      }
      w.Key(h.name);
      w.BeginObject();
      w.Key("description");
      w.String(h.description);
      w.Key("schema");
      w.RawValue(h.schema);
      w.EndObject();
    }
    if (headers) w.EndObject();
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

std::string DescribedPath(std::string_view path) {
  std::string out;
  std::string_view previous;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start + 1);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start + 1, end - start - 1);
    out += '/';
    if (segment.size() > 2 && segment.front() == '{' && segment.back() == '}') {
      std::string_view name = segment.substr(1, segment.size() - 2);
      if (name == "uid") {
        out += "{userId}";
      } else if (IsIdParameter(name)) {
        out += "{" + CamelSingular(previous) + "Id}";
      } else {
        out += segment;
      }
    } else {
      out += segment;
    }
    previous = segment;
    start = end;
  }
  return out;
}

std::vector<std::string> DescriptionGaps(const Routes& table) {
  std::vector<std::string> gaps;
  std::set<std::string_view> ids;
  std::set<std::string_view> tags;
  for (const auto& [name, description] : table.tags()) {
    tags.insert(name);
    if (description.empty()) {
      gaps.push_back("tag \"" + std::string(name) +
                     "\" has no description: give it in the first routes.Tag(name, description)");
    }
  }
  for (const auto& route : table.all()) {
    const RouteDoc& doc = route.doc;
    const std::string name = std::string(route.info.method) + " " + std::string(route.info.path);
    if (doc.operation_id.empty()) {
      gaps.push_back(name + ": no operationId: add .Id(\"verbNoun\") beside the route");
    } else if (!IsLowerCamel(doc.operation_id)) {
      gaps.push_back(name + ": operationId \"" + std::string(doc.operation_id) +
                     "\" is not lowerCamelCase");
    } else if (!ids.insert(doc.operation_id).second) {
      gaps.push_back(name + ": operationId \"" + std::string(doc.operation_id) +
                     "\" is taken by another route");
    }
    if (doc.description.empty()) {
      gaps.push_back(name + ": no description: add .Description(\"...\") beside the route");
    }
    if (doc.tag.empty()) {
      gaps.push_back(name + ": no tag: call routes.Tag(\"module\", \"what it holds\") at the top " +
                     "of its module's Register");
    }
    if (doc.body) {
      if (!doc.required) {
        gaps.push_back(name +
                       ": the body names no required members: add .Required({\"member\", ...}) "
                       "beside the route, or .AllOptional() when every member may be absent");
      }
      core::json::SchemaSet set;
      ConstrainedBody(route, set, &gaps);
    }
  }
  return gaps;
}

std::string OpenAPIDocument(const Routes& table) {
  const std::vector<Route>& routes = table.all();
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
    paths_out.Key(DescribedPath(path));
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
             R"("license":{"name":"Proprietary","identifier":"LicenseRef-Proprietary"},)"
             R"("contact":{"name":"tarvo operations","email":"api@tarvo.example"},)"
             R"("description":"Case files, procedural deadlines and appointments of law firms. )"
             R"(Every route below /api/ except this document takes a bearer token; tenant )"
             R"(routes act for the tenant named by X-Tenant-ID, or the caller's first tenant )"
             R"(when the header is absent. Errors are {\"error\": \"message\"}."})");
  // Relative to the host that served this document, so that every deployment's copy names
  // itself.
  w.Key("servers");
  w.RawValue(R"([{"url":"/","description":"the server that serves this document"}])");
  w.Key("tags");
  w.BeginArray();
  std::set<std::string> declared;
  for (const auto& [name, description] : table.tags()) {
    declared.insert(std::string(name));
    w.BeginObject();
    w.Key("name");
    w.String(name);
    w.Key("description");
    w.String(description);
    w.EndObject();
  }
  // A route outside every module's tag is grouped by its path (DescriptionGaps reports it).
  for (const auto& r : routes) {
    if (!r.doc.tag.empty() || !declared.insert(Tag(r.info.path)).second) continue;
    w.BeginObject();
    w.Key("name");
    w.String(Tag(r.info.path));
    w.Key("description");
    w.String("routes below /api/" + Tag(r.info.path));
    w.EndObject();
  }
  w.EndArray();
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
