#include "core/merge_patch.hpp"

#include "core/json.hpp"

namespace core::json {
namespace {

using Kind = Node::Kind;

// Of members repeated in one object only the last counts, as decoding takes them.
bool Counts(const Node& obj, const std::string& name, const Node& value) {
  return obj.Find(name) == &value;
}

void Merge(Writer& w, const Node* target, const Node& patch) {
  if (patch.kind != Kind::kObject) return w.RawValue(patch.raw);
  w.BeginObject();
  if (target != nullptr && target->kind == Kind::kObject) {
    for (const auto& [name, value] : target->members) {
      if (patch.Find(name) == nullptr && Counts(*target, name, value)) {
        w.Key(name);
        w.RawValue(value.raw);
      }
    }
  }
  for (const auto& [name, value] : patch.members) {
    if (value.kind == Kind::kNull || !Counts(patch, name, value)) continue;
    const Node* below =
        target != nullptr && target->kind == Kind::kObject ? target->Find(name) : nullptr;
    w.Key(name);
    Merge(w, below, value);
  }
  w.EndObject();
}

}  // namespace

Result<std::string> MergePatch(std::string_view target, std::string_view patch) {
  auto p = Parse(patch);
  if (!p) return Fail(ErrorKind::kInvalid, "invalid merge patch: " + p.error().message());
  std::optional<Node> t;
  if (!target.empty()) {
    auto parsed = Parse(target);
    if (!parsed)
      return Fail(ErrorKind::kInvalid, "invalid patch target: " + parsed.error().message());
    t = std::move(*parsed);
  }
  Writer w;
  Merge(w, t ? &*t : nullptr, *p);
  if (!w.ok()) return Fail(ErrorKind::kInvalid, "merge patch could not be encoded");
  return w.Take();
}

}  // namespace core::json
