#include "support/api_description.hpp"

#include <regex>
#include <vector>

#include "app/modules.hpp"
#include "core/config.hpp"
#include "core/text.hpp"
#include "router/router.hpp"

namespace testsupport {
namespace {

using core::json::Node;

std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool IsParam(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// The described path that path matches, the most specific one (a literal segment wins over
// a parameter, from the left), or nullptr.
const std::string* MatchPath(const Node& paths, std::string_view path) {
  const auto have = Segments(path);
  const std::string* best = nullptr;
  std::vector<bool> best_literals;
  for (const auto& [pattern, _] : paths.members) {
    const auto want = Segments(pattern);
    if (want.size() != have.size()) continue;
    std::vector<bool> literals;
    bool ok = true;
    for (std::size_t i = 0; ok && i < want.size(); ++i) {
      bool param = IsParam(want[i]);
      ok = param ? !have[i].empty() : want[i] == have[i];
      literals.push_back(!param);
    }
    if (ok && (!best || literals > best_literals)) {
      best = &pattern;
      best_literals = std::move(literals);
    }
  }
  return best;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

std::string_view KindName(Node::Kind k) {
  switch (k) {
    case Node::Kind::kNull:
      return "null";
    case Node::Kind::kBool:
      return "boolean";
    case Node::Kind::kNumber:
      return "number";
    case Node::Kind::kString:
      return "string";
    case Node::Kind::kArray:
      return "array";
    case Node::Kind::kObject:
      return "object";
  }
  return "?";
}

bool HasType(const Node& value, std::string_view type) {
  switch (value.kind) {
    case Node::Kind::kNull:
      return type == "null";
    case Node::Kind::kBool:
      return type == "boolean";
    case Node::Kind::kString:
      return type == "string";
    case Node::Kind::kArray:
      return type == "array";
    case Node::Kind::kObject:
      return type == "object";
    case Node::Kind::kNumber:
      return type == "number" ||
             (type == "integer" && value.text.find_first_of(".eE") == std::string::npos);
  }
  return false;
}

bool HasFormat(const Node& value, std::string_view format) {
  static const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  static const std::regex kDateTime(
      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?(Z|[+-][0-9]{2}:[0-9]{2})");
  static const std::regex kDate("[0-9]{4}-[0-9]{2}-[0-9]{2}");
  if (value.kind != Node::Kind::kString) return true;
  if (format == "uuid") return std::regex_match(value.text, kUuid);
  if (format == "date-time") return std::regex_match(value.text, kDateTime);
  if (format == "date") return std::regex_match(value.text, kDate);
  if (format == "email") {
    const std::size_t at = value.text.find('@');
    return at != std::string::npos && at > 0 && value.text.find('.', at) != std::string::npos &&
           value.text.find('@', at + 1) == std::string::npos;
  }
  return true;
}

std::optional<std::string> At(std::string where, std::optional<std::string> error) {
  if (!error) return error;
  return where + ": " + *error;
}

}  // namespace

namespace {

// The member of an object as the server's body reader finds it: the exact name, else the
// first in any ASCII case; a null member counts as absent.
const Node* ReadMember(const Node& object, std::string_view name) {
  const Node* found = object.Find(name);
  if (!found) {
    for (const auto& [key, member] : object.members) {
      if (core::EqualFoldASCII(key, name)) {
        found = &member;
        break;
      }
    }
  }
  return found && found->kind != Node::Kind::kNull ? found : nullptr;
}

}  // namespace

std::optional<std::string> Validate(const Node& schema, const Node& value, const Node& root,
                                    Reading reading) {
  if (schema.kind != Node::Kind::kObject) return "schema is not an object";
  if (const Node* ref = schema.Find("$ref")) {
    constexpr std::string_view kPrefix = "#/components/schemas/";
    if (!ref->text.starts_with(kPrefix)) return "unsupported $ref " + ref->text;
    const Node* components = root.Find("components");
    const Node* schemas = components ? components->Find("schemas") : nullptr;
    const Node* target = schemas ? schemas->Find(ref->text.substr(kPrefix.size())) : nullptr;
    if (!target) return "unresolved $ref " + ref->text;
    return Validate(*target, value, root, reading);
  }
  if (const Node* any = schema.Find("anyOf")) {
    std::string why;
    for (const auto& option : any->items) {
      auto e = Validate(option, value, root, reading);
      if (!e) return std::nullopt;
      why += (why.empty() ? "" : " | ") + *e;
    }
    return "no option of anyOf holds (" + why + ")";
  }
  if (const Node* c = schema.Find("const")) {
    if (c->kind != value.kind || c->text != value.text || c->boolean != value.boolean) {
      return "is " + std::string(value.raw) + ", not " + std::string(c->raw);
    }
  }
  if (const Node* options = schema.Find("enum")) {
    bool listed = false;
    for (const auto& o : options->items) {
      listed =
          listed || (o.kind == value.kind && o.text == value.text && o.boolean == value.boolean);
    }
    if (!listed)
      return "is " + std::string(value.raw) + ", not one of " + std::string(options->raw);
  }
  if (const Node* type = schema.Find("type")) {
    bool ok = false;
    if (type->kind == Node::Kind::kString) {
      ok = HasType(value, type->text);
    } else {
      for (const auto& t : type->items) ok = ok || HasType(value, t.text);
    }
    if (!ok) return "is " + std::string(KindName(value.kind)) + ", not " + std::string(type->raw);
  }
  if (const Node* format = schema.Find("format"); format && !HasFormat(value, format->text)) {
    return "\"" + value.text + "\" is not a " + format->text;
  }
  if (const Node* max = schema.Find("maxLength"); max && value.kind == Node::Kind::kString) {
    std::size_t characters = 0;
    for (unsigned char c : value.text) characters += (c & 0xC0) != 0x80;
    if (characters > std::stoul(max->text)) {
      return std::to_string(characters) + " characters, more than " + max->text;
    }
  }
  if (value.kind == Node::Kind::kNumber) {
    const double number = std::stod(value.text);
    if (const Node* min = schema.Find("minimum"); min && number < std::stod(min->text)) {
      return value.text + " is below " + min->text;
    }
    if (const Node* max = schema.Find("maximum"); max && number > std::stod(max->text)) {
      return value.text + " is above " + max->text;
    }
  }
  if (value.kind == Node::Kind::kArray) {
    if (const Node* items = schema.Find("items")) {
      for (std::size_t i = 0; i < value.items.size(); ++i) {
        if (auto e = At("[" + std::to_string(i) + "]",
                        Validate(*items, value.items[i], root, reading))) {
          return e;
        }
      }
    }
  }
  if (value.kind == Node::Kind::kObject) {
    const Node* properties = schema.Find("properties");
    const bool as_read = reading == Reading::kAsTheServerReads;
    if (const Node* required = schema.Find("required")) {
      for (const auto& name : required->items) {
        if (!(as_read ? ReadMember(value, name.text) : value.Find(name.text))) {
          return "member \"" + name.text + "\" is missing";
        }
      }
    }
    const Node* additional = schema.Find("additionalProperties");
    for (const auto& [name, member] : value.members) {
      const Node* sub = properties ? properties->Find(name) : nullptr;
      if (as_read && !sub && properties) {
        for (const auto& [described, s] : properties->members) {
          if (core::EqualFoldASCII(described, name)) sub = &s;
        }
      }
      if (as_read && member.kind == Node::Kind::kNull) continue;
      if (sub) {
        if (auto e = At("." + name, Validate(*sub, member, root, reading))) return e;
      } else if (additional && additional->kind == Node::Kind::kBool && !additional->boolean) {
        return "member \"" + name + "\" is not described";
      } else if (additional && additional->kind == Node::Kind::kObject) {
        if (auto e = At("." + name, Validate(*additional, member, root, reading))) return e;
      }
    }
  }
  return std::nullopt;
}

core::Config DescribedConfig() {
  core::Config config;
  config.anthropic_api_key = "described";
  return config;
}

const Node& ApiDescription() {
  static const std::string text = router::OpenAPIDocument(app::Modules(), DescribedConfig());
  static const Node doc = [] {
    auto parsed = core::json::Parse(text);
    return parsed ? std::move(*parsed) : Node{};
  }();
  return doc;
}

std::optional<std::string> CheckAnswer(std::string_view method, std::string_view target, int status,
                                       std::string_view content_type, std::string_view body) {
  if (status == 0) return std::nullopt;  // no answer: the test sees that itself
  // The router's own answer for a path it does not serve (a module off in this server's
  // configuration): nothing of an operation.
  if (status == 404 && body == "404 page not found\n") return std::nullopt;
  const Node& doc = ApiDescription();
  const Node* paths = doc.Find("paths");
  if (!paths) return "the description has no paths";
  std::string_view path = target.substr(0, target.find('?'));
  const std::string* pattern = MatchPath(*paths, path);
  if (!pattern) return std::nullopt;
  const Node* operation = paths->Find(*pattern)->Find(Lower(method));
  if (!operation) return std::nullopt;
  const std::string where = std::string(method) + " " + *pattern + " " + std::to_string(status);
  const Node* responses = operation->Find("responses");
  const Node* response = responses ? responses->Find(std::to_string(status)) : nullptr;
  if (!response) return where + ": status not described";
  const Node* content = response->Find("content");
  if (!content) {
    if (!body.empty()) return where + ": described without a body, answered with one";
    return std::nullopt;
  }
  const std::string_view media_type = content_type.substr(0, content_type.find(';'));
  const Node* media = content->Find(media_type);
  if (!media && media_type != "application/json" && media_type != "text/plain") {
    media = content->Find("*/*");  // a file in its own type
  }
  if (!media) return where + ": answered as " + std::string(content_type) + ", not described so";
  if (media_type != "application/json") return std::nullopt;
  const Node* schema = media->Find("schema");
  if (!schema) return where + ": no JSON schema";
  auto value = core::json::Parse(body);
  if (!value) {
    // Nesting beyond what the reader takes (a test's very deep rule chain) cannot be read
    // back here; such an answer was checked by the test that asked for it.
    if (value.error().message().find("max depth") != std::string::npos) return std::nullopt;
    return where + ": body is not JSON: " + std::string(body.substr(0, 200));
  }
  if (auto e = Validate(*schema, *value, doc)) {
    return where + ": body " + *e + " in " + std::string(body.substr(0, 300));
  }
  return std::nullopt;
}

std::optional<std::string> CheckRequest(std::string_view method, std::string_view target,
                                        std::string_view content_type, std::string_view body,
                                        int status) {
  // Only bodies the server took: one it refused may be refused on purpose.
  if (status < 200 || status >= 300 || body.empty()) return std::nullopt;
  const std::string_view media_type = content_type.substr(0, content_type.find(';'));
  if (!media_type.empty() && media_type != "application/json") return std::nullopt;
  const Node& doc = ApiDescription();
  const Node* paths = doc.Find("paths");
  if (!paths) return "the description has no paths";
  const std::string* pattern = MatchPath(*paths, target.substr(0, target.find('?')));
  if (!pattern) return std::nullopt;
  const Node* operation = paths->Find(*pattern)->Find(Lower(method));
  const Node* request = operation ? operation->Find("requestBody") : nullptr;
  const Node* content = request ? request->Find("content") : nullptr;
  const Node* media = content ? content->Find("application/json") : nullptr;
  if (!media) return std::nullopt;
  const std::string where = std::string(method) + " " + *pattern + " request";
  auto value = core::json::Parse(body);
  if (!value) return std::nullopt;  // refused by the server's reader unless it took a prefix
  if (auto e = Validate(*media->Find("schema"), *value, doc, Reading::kAsTheServerReads)) {
    return where + ": body " + *e + " in " + std::string(body.substr(0, 300));
  }
  return std::nullopt;
}

}  // namespace testsupport
