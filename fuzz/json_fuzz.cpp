// The JSON body decoder on arbitrary bytes: Parse, then Decode into a record with every kind
// of field a request body uses. Whatever is accepted must encode again to JSON that parses.
// The same bytes as a merge patch of a settings document: valid JSON out, and a patch applied
// twice gives what it gave once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "core/merge_patch.hpp"
#include "fuzz_check.hpp"

namespace {

namespace json = core::json;

struct Item {
  std::string name;
  int count = 0;
  static constexpr auto Fields() {
    using T = Item;
    return std::make_tuple(TARVO_FIELD(name), TARVO_FIELD(count));
  }
};

struct Body {
  std::string title;
  int number = 0;
  long long big = 0;
  double ratio = 0;
  bool flag = false;
  std::optional<std::string> note;
  std::optional<int> limit;
  json::Patch<std::string> description;
  json::Patch<core::Uuid> assignee;
  core::Uuid case_id;
  core::Timestamp due;
  std::optional<core::Timestamp> reminder;
  json::Raw metadata;
  std::vector<std::string> tags;
  std::vector<Item> items;
  static constexpr auto Fields() {
    using T = Body;
    return std::make_tuple(
        TARVO_FIELD(title), TARVO_FIELD(number), TARVO_FIELD(big), TARVO_FIELD(ratio),
        TARVO_FIELD(flag), TARVO_FIELD(note, json::kOmitEmpty), TARVO_FIELD(limit),
        TARVO_FIELD(description), TARVO_FIELD(assignee), TARVO_FIELD(case_id), TARVO_FIELD(due),
        TARVO_FIELD(reminder), TARVO_FIELD(metadata), TARVO_FIELD(tags), TARVO_FIELD(items));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto node = json::Parse(text);
  if (node) {
    // The raw text of an accepted value is one valid JSON value again.
    json::Writer w;
    w.RawValue(node->raw);
    FUZZ_CHECK(w.ok());
    FUZZ_CHECK(json::Parse(w.str()).has_value());

    constexpr std::string_view kSettings =
        R"({"caldav":{"url":"https://cal.example/dav","password":"enc:v1:x"},"tags":[1],"n":null})";
    auto merged = core::json::MergePatch(kSettings, text);
    FUZZ_CHECK(merged.has_value());
    FUZZ_CHECK(json::Parse(*merged).has_value());
    auto again = core::json::MergePatch(*merged, text);
    FUZZ_CHECK(again.has_value() && *again == *merged);
  }

  Body body;
  if (!json::Decode(text, body)) return 0;
  FUZZ_CHECK(node.has_value());
  // Text bound for the database never holds U+0000: such a body is refused, not cut short.
  auto storable = [](const std::string& s) { return s.find('\0') == std::string::npos; };
  FUZZ_CHECK(storable(body.title) && storable(body.note.value_or("")) &&
             storable(body.description.value.value_or("")) && storable(body.metadata.text));
  for (const auto& tag : body.tags) FUZZ_CHECK(storable(tag));
  for (const auto& item : body.items) FUZZ_CHECK(storable(item.name));

  json::Writer w;
  w.BeginObject();
  w.Key("title");
  json::WriteValue(w, body.title);
  w.Key("ratio");
  json::WriteValue(w, body.ratio);
  w.Key("note");
  json::WriteValue(w, body.note);
  w.Key("description");
  json::WriteValue(w, body.description.value);
  w.Key("assignee");
  json::WriteValue(w, body.assignee.value);
  w.Key("case_id");
  json::WriteValue(w, body.case_id);
  if (!body.due.text.empty()) {  // an unset timestamp has no text form to read back
    w.Key("due");
    json::WriteValue(w, body.due);
  }
  w.Key("metadata");
  json::WriteValue(w, body.metadata);
  w.Key("tags");
  json::WriteValue(w, body.tags);
  w.Key("items");
  json::WriteValue(w, body.items);
  w.EndObject();
  FUZZ_CHECK(w.ok());
  auto again = json::Parse(w.str());
  FUZZ_CHECK(again.has_value());

  // Decoding what was written gives the same strings back.
  Body round;
  FUZZ_CHECK(json::Decode(w.str(), round).has_value());
  FUZZ_CHECK(round.title == body.title && round.tags.size() == body.tags.size());
  for (std::size_t i = 0; i < body.tags.size(); ++i) FUZZ_CHECK(round.tags[i] == body.tags[i]);
  FUZZ_CHECK(round.case_id == body.case_id && round.due.text == body.due.text);
  return 0;
}
