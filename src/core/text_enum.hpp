#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "core/json.hpp"

// Enums whose values travel as a closed set of texts (a status, a kind). The enum declares
// its texts once, in the order of its values from 0, by an overload found next to it:
//   constexpr std::span<const std::string_view> EnumTexts(MyEnum);
// and gets its JSON, column and API-description forms from that list.
namespace core {

template <class E>
concept TextEnum = std::is_enum_v<E> && requires(E e) {
  { EnumTexts(e) } -> std::convertible_to<std::span<const std::string_view>>;
};

template <TextEnum E>
constexpr std::span<const std::string_view> TextsOf() {
  return EnumTexts(E{});
}

// The text of e, exactly as stored and written.
template <TextEnum E>
constexpr std::string_view TextOf(E e) {
  return TextsOf<E>()[static_cast<std::size_t>(e)];
}

// The value whose text is s (compared exactly); nullopt for any other text.
template <TextEnum E>
constexpr std::optional<E> ParseEnum(std::string_view s) {
  const auto texts = TextsOf<E>();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == s) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace core

namespace core::json {

template <TextEnum E>
void WriteValue(Writer& w, E e) {
  w.String(TextOf(e));
}

// One of the texts; another text or JSON type does not decode.
template <TextEnum E>
bool DecodeValue(const Node& n, E& out) {
  if (n.kind != Node::Kind::kString) return false;
  auto e = ParseEnum<E>(n.text);
  if (!e) return false;
  out = *e;
  return true;
}

// In the API description: {"type":"string","enum":[the texts]}.
template <TextEnum E>
void WriteEnumSchema(Writer& w) {
  w.BeginObject();
  w.Key("type");
  w.String("string");
  w.Key("enum");
  w.BeginArray();
  for (std::string_view t : TextsOf<E>()) w.String(t);
  w.EndArray();
  w.EndObject();
}

}  // namespace core::json
