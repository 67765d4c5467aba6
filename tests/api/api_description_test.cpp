// The API description served at /api/openapi.json: it names exactly the routes the server
// serves, its schemas are valid JSON Schemas, and the checker that holds every answer of the
// API tests to it refuses what it does not describe.
#include "support/api_description.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

#include "app/modules.hpp"
#include "core/config.hpp"
#include "router/router.hpp"
#include "support/api.hpp"

namespace {

using core::json::Node;
using testsupport::Api;
using testsupport::At;
using testsupport::Text;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// Every "$ref" text anywhere below n.
void CollectRefs(const Node& n, std::vector<std::string>& out) {
  if (const Node* ref = n.Find("$ref")) out.push_back(ref->text);
  for (const auto& [_, m] : n.members) CollectRefs(m, out);
  for (const auto& item : n.items) CollectRefs(item, out);
}

TEST(ApiDescription, ServedWithoutTokenForEveryRouteOfTheTable) {
  auto r = Api::Get().Call("GET", "/api/openapi.json");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, router::OpenAPIDocument(app::Modules(), core::Config{}));
  EXPECT_EQ(Text(At(r.Json(), "openapi")), "3.1.0");

  // The rest over the server with every optional module on.
  const auto config = testsupport::DescribedConfig();
  const Node& doc = testsupport::ApiDescription();

  std::set<std::string> table, described;
  for (const auto& route : router::Routes(app::Modules(), config)) {
    table.insert(Lower(route.method) + " " + router::DescribedPath(route.path));
  }
  for (const auto& [path, item] : At(doc, "paths").members) {
    for (const auto& [method, op] : item.members) {
      const std::string name = method + " " + path;
      described.insert(name);
      EXPECT_FALSE(Text(At(op, "summary")).empty()) << name;
      bool success = false;
      for (const auto& [status, _] : At(op, "responses").members) {
        success = success || status.starts_with('2');
      }
      EXPECT_TRUE(success) << name << " describes no successful answer";
    }
  }
  EXPECT_EQ(described, table);

  // Tenant routes name the tenant header; routes behind a token name the bearer scheme.
  for (const auto& route : router::Routes(app::Modules(), config)) {
    const Node& op =
        At(At(At(doc, "paths"), router::DescribedPath(route.path)), Lower(route.method));
    std::string params = std::string(At(op, "parameters").raw);
    EXPECT_EQ(params.find("#/components/parameters/TenantID") != std::string::npos,
              route.scope == router::Scope::kTenant)
        << route.method << " " << route.path;
    EXPECT_EQ(At(op, "security").items.empty(), route.scope == router::Scope::kPublic)
        << route.method << " " << route.path;
  }

  std::vector<std::string> refs;
  CollectRefs(doc, refs);
  EXPECT_FALSE(refs.empty());
  for (const auto& ref : refs) {
    ASSERT_TRUE(ref.starts_with("#/components/")) << ref;
    const Node* at = &doc;
    std::string_view rest = std::string_view(ref).substr(2);
    while (at && !rest.empty()) {
      auto slash = rest.find('/');
      at = at->Find(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
    }
    EXPECT_NE(at, nullptr) << "unresolved " << ref;
  }
}

// Each route says what a generated client needs of it; a gap names what to add beside it.
TEST(ApiDescription, EveryRouteHasAnIdADescriptionATagAndItsRequiredMembers) {
  for (const auto& gap : router::DescriptionGaps(app::Modules(), testsupport::DescribedConfig())) {
    ADD_FAILURE() << gap;
  }

  // Parameters are named after what they name, whatever the route calls them.
  struct PathCase {
    std::string_view route, described;
  } paths[] = {
      {"/api/cases/{id}/parties", "/api/cases/{caseId}/parties"},
      {"/api/cases/{caseID}/deadlines/batch", "/api/cases/{caseId}/deadlines/batch"},
      {"/api/tenants/{id}/members/{uid}/role", "/api/tenants/{tenantId}/members/{userId}/role"},
      {"/api/time-entries/{id}", "/api/time-entries/{timeEntryId}"},
      {"/api/documents/{docId}/meta", "/api/documents/{documentId}/meta"},
      {"/api/deadline-rules/{type}", "/api/deadline-rules/{type}"},
      {"/health", "/health"},
  };
  for (const auto& c : paths) EXPECT_EQ(router::DescribedPath(c.route), c.described) << c.route;
}

// Every schema of the document, checked by an independent JSON Schema implementation
// against the 2020-12 meta-schema that OpenAPI 3.1 uses.
TEST(ApiDescription, SchemasAreValidJsonSchemas) {
  const std::string dir = ::testing::TempDir();
  const std::string doc_path = dir + "/openapi.json", script_path = dir + "/check_schemas.py";
  std::ofstream(doc_path) << router::OpenAPIDocument(app::Modules(),
                                                     testsupport::DescribedConfig());
  std::ofstream(script_path) << R"(import json, sys
from jsonschema import Draft202012Validator
doc = json.load(open(sys.argv[1]))
schemas = list(doc["components"]["schemas"].items())
for path, item in doc["paths"].items():
    for method, op in item.items():
        for p in op.get("parameters", []):
            if "schema" in p:
                schemas.append((method + " " + path + " " + p["name"], p["schema"]))
        for media in op.get("requestBody", {}).get("content", {}).values():
            schemas.append((method + " " + path + " body", media["schema"]))
        for status, answer in op["responses"].items():
            for media in answer.get("content", {}).values():
                schemas.append((method + " " + path + " " + status, media["schema"]))
for name, schema in schemas:
    Draft202012Validator.check_schema(schema)
print(len(schemas))
)";
  const std::string command = "/usr/bin/python3 " + script_path + " " + doc_path + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  int status = pclose(pipe);
  EXPECT_EQ(status, 0) << out;
  EXPECT_GT(std::atoi(out.c_str()), 100) << out;
}

// What a client's tools make of the document: the linters' recommended rules pass without an
// error or a warning, and a TypeScript client generated from it compiles strictly against
// example calls while a misspelt status or a body without its required members does not.
TEST(ApiDescription, PassesLintersAndTypesAStrictClient) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "node is not installed: the linters and the TypeScript check did not run";
  }
  const std::string tools = TARVO_SOURCE_DIR "/tools/apilint";
  ASSERT_EQ(std::system(("test -x " + tools + "/node_modules/.bin/spectral").c_str()), 0)
      << "the npm tools are missing: run scripts/deps.sh";
  // Own names per process: other checkouts' suites may run beside this one.
  const std::string dir = ::testing::TempDir() + "/apilint-" + std::to_string(getpid());
  const std::string doc_path = dir + ".json";
  std::ofstream(doc_path) << router::OpenAPIDocument(app::Modules(),
                                                     testsupport::DescribedConfig());
  const std::string command = tools + "/check.sh " + doc_path + " " + dir + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  int status = pclose(pipe);
  std::remove(doc_path.c_str());
  std::system(("rm -rf " + dir).c_str());
  EXPECT_EQ(status, 0) << out;
}

TEST(ApiDescription, CheckerRefusesWhatIsNotDescribed) {
  auto root = core::json::Parse(R"({"components":{"schemas":{"Item":{"type":"object",
      "properties":{"id":{"type":"string","format":"uuid"},"n":{"type":"integer"},
      "at":{"type":"string","format":"date-time"},
      "state":{"type":"string","enum":["open","done"]},
      "tags":{"anyOf":[{"type":"array","items":{"type":"string"}},{"type":"null"}]}},
      "required":["id","n"],"additionalProperties":false}}}})");
  ASSERT_TRUE(root);
  auto schema =
      core::json::Parse(R"({"type":"array","items":{"$ref":"#/components/schemas/Item"}})");
  ASSERT_TRUE(schema);
  const std::string id = R"("id":"6f1c2a3e-0b4d-4e5f-8a9b-0c1d2e3f4a5b")";
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {"[]", true},
      {"[{" + id + R"(,"n":1,"tags":null,"at":"2026-12-31T10:00:00.5+01:00"}])", true},
      {"[{" + id + R"(,"n":1,"tags":["a"]}])", true},
      {"[{" + id + R"(,"n":1,"state":"done"}])", true},
      {"{}", false},                                         // not an array
      {"[{" + id + "}]", false},                             // n missing
      {"[{" + id + R"(,"n":1.5}])", false},                  // not an integer
      {"[{" + id + R"(,"n":1,"extra":true}])", false},       // not described
      {R"([{"id":"not-a-uuid","n":1}])", false},             // format
      {"[{" + id + R"(,"n":1,"at":"31.12.2026"}])", false},  // format
      {"[{" + id + R"(,"n":1,"tags":[1]}])", false},         // item type
      {"[{" + id + R"(,"n":1,"state":"Done"}])", false},     // not one of the values
  };
  for (const auto& c : cases) {
    auto value = core::json::Parse(c.body);
    ASSERT_TRUE(value) << c.body;
    auto error = testsupport::Validate(*schema, *value, *root);
    EXPECT_EQ(!error.has_value(), c.ok) << c.body << ": " << error.value_or("accepted");
  }

  // Answers are held to the operation they answer.
  struct Answer {
    std::string method, target, content_type, body;
    int status;
    bool ok;
  } answers[] = {
      {"GET", "/health", "application/json", R"({"status":"ok"})", 200, true},
      {"GET", "/health", "application/json", R"({"status":"fine"})", 200, false},
      {"GET", "/api/cases?limit=5", "text/plain; charset=utf-8", R"({"error":"invalid token"})",
       401, true},
      {"GET", "/api/cases", "application/json", R"({"error":"x"})", 418, false},
      {"DELETE", "/api/notes/1", "", "", 204, true},
      {"DELETE", "/api/notes/1", "", "gone", 204, false},
      {"GET", "/api/no-such-route", "text/plain", "404 page not found", 404, true},
      {"PATCH", "/api/cases", "", "", 405, true},
  };
  for (const auto& a : answers) {
    auto error = testsupport::CheckAnswer(a.method, a.target, a.status, a.content_type, a.body);
    EXPECT_EQ(!error.has_value(), a.ok)
        << a.method << " " << a.target << " " << a.status << ": " << error.value_or("accepted");
  }

  // Request bodies the server took are held to the operation's body; refused ones are not.
  const std::string case_id = R"("case_id":"6f1c2a3e-0b4d-4e5f-8a9b-0c1d2e3f4a5b")";
  Answer requests[] = {
      {"POST", "/api/invoices", "application/json", "{" + case_id + R"(,"client_name":"A"})", 201,
       true},
      {"POST", "/api/invoices", "application/json", R"({"client_name":"A"})", 201, false},
      // the reader's way: names in any ASCII case, null as absent
      {"POST", "/api/invoices", "application/json",
       R"({"Case_ID":"6f1c2a3e-0b4d-4e5f-8a9b-0c1d2e3f4a5b","client_name":"A","notes":null})", 201,
       true},
      {"POST", "/api/invoices", "application/json", R"({"client_name":"A"})", 400, true},
      {"POST", "/api/invoices", "", "{" + case_id + R"(,"client_name":"A","issued_at":"1.1.2027"})",
       201, false},
      {"PATCH", "/api/invoices/1/status", "application/json", R"({"status":"payd"})", 200, false},
      {"PATCH", "/api/invoices/1/status", "application/json", R"({"status":"paid"})", 200, true},
      {"POST", "/api/cases", "application/json",
       R"({"case_number":"1","title":")" + std::string(501, 'x') + "\"}", 201, false},
      {"POST", "/api/cases/1/documents", "multipart/form-data; boundary=x", "--x--", 201, true},
  };
  for (const auto& a : requests) {
    auto error = testsupport::CheckRequest(a.method, a.target, a.content_type, a.body, a.status);
    EXPECT_EQ(!error.has_value(), a.ok)
        << a.method << " " << a.target << " " << a.body.substr(0, 80) << ": "
        << error.value_or("accepted");
  }
}

}  // namespace
