#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "core/json.hpp"
#include "core/text_enum.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

// JSON Schemas (draft 2020-12, as OpenAPI 3.1 uses them) derived from the records' field
// lists, so that the API description says what the writer writes and cannot drift from it.
namespace core::json {

// How a record is described. kAnswer: as written in answers (every member the writer always
// writes is required, no other member is allowed). kBody: as read from request bodies
// (members may be absent, unknown ones are ignored by the reader).
enum class SchemaUse { kAnswer, kBody };

// The named schemas of one document: records used in answers become components that
// others refer to (which is also what lets a tree of records describe itself).
class SchemaSet {
 public:
  // The component name of a record type: its unqualified C++ name; a second type of the
  // same name gets a number behind it.
  std::string NameOf(std::type_index type, std::string_view cxx_name);

  bool Has(std::type_index type) const { return names_.contains(type); }
  void Put(std::type_index type, std::string schema) {
    schemas_[names_.at(type)] = std::move(schema);
  }
  const std::map<std::string, std::string>& schemas() const { return schemas_; }

  // A component given as text under its own name, once: what "$ref" names it by.
  std::string Named(std::string_view name, std::string_view schema) {
    schemas_.try_emplace(std::string(name), schema);
    return "#/components/schemas/" + std::string(name);
  }

 private:
  std::map<std::type_index, std::string> names_;
  std::map<std::string, std::string> schemas_;  // name -> schema text
  std::map<std::string, int> taken_;
};

// The demangled, unqualified name of a type ("models::Case" -> "Case").
std::string ShortTypeName(const std::type_info& type);

template <class T>
void WriteSchema(Writer& w, SchemaSet& set, SchemaUse use);

// A record whose raw JSON members hold a known shape says which (Invoice.items: a list of
// items): T::DescribeRaw(member, w, set, use) writes the member's schema and returns true,
// or returns false for any JSON value.
template <class T>
concept DescribesRawMembers = requires(std::string_view member, Writer& w, SchemaSet& set,
                                       SchemaUse use) {
  { T::DescribeRaw(member, w, set, use) } -> std::same_as<bool>;
};

// A type that is read or written by code of its own describes itself.
template <class T>
concept DescribesItself = requires(Writer& w) {
  T::WriteJsonSchema(w);
};

namespace schema_internal {

template <class T>
struct IsPatch : std::false_type {};
template <class T>
struct IsPatch<Patch<T>> : std::true_type {
  using value_type = T;
};
template <class T>
struct CheckedOf {};
template <class T>
struct CheckedOf<Checked<T>> {
  using value_type = T;
};
template <class T>
using Inner = typename std::conditional_t<
    IsPatch<T>::value, IsPatch<T>,
    std::conditional_t<IsChecked<T>::value, CheckedOf<T>, T>>::value_type;

inline void Type(Writer& w, std::string_view type, std::string_view format = {}) {
  w.BeginObject();
  w.Key("type");
  w.String(type);
  if (!format.empty()) {
    w.Key("format");
    w.String(format);
  }
  w.EndObject();
}

// The schema of one member of record T. A function of its own, not a branch in the lambda
// below: clang 14 instantiates the discarded branch of an if constexpr there.
template <class T, class M>
void WriteMember(std::string_view name, Writer& w, SchemaSet& set, SchemaUse use) {
  if constexpr (std::is_same_v<M, Raw> && DescribesRawMembers<T>) {
    if (T::DescribeRaw(name, w, set, use)) return;
  }
  WriteSchema<M>(w, set, use);
}

template <Record T>
void WriteRecord(Writer& w, SchemaSet& set, SchemaUse use) {
  w.BeginObject();
  w.Key("type");
  w.String("object");
  w.Key("properties");
  w.BeginObject();
  std::vector<std::string_view> required;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = std::remove_cvref_t<decltype(std::declval<T>().*(f.member))>;
              w.Key(f.name);
              WriteMember<T, M>(f.name, w, set, use);
              if (!(f.flags & kOmitEmpty)) required.push_back(f.name);
            }(),
            ...);
      },
      T::Fields());
  w.EndObject();
  if (use == SchemaUse::kAnswer) {
    if (!required.empty()) {
      w.Key("required");
      w.BeginArray();
      for (auto name : required) w.String(name);
      w.EndArray();
    }
    w.Key("additionalProperties");
    w.Bool(false);
  }
  w.EndObject();
}

}  // namespace schema_internal

// Writes the schema of a value of type T. Records in answers are written once into the set
// and referred to by "$ref"; in bodies they are written in place.
template <class T>
void WriteSchema(Writer& w, SchemaSet& set, SchemaUse use) {
  using namespace schema_internal;
  if constexpr (DescribesItself<T>) {
    T::WriteJsonSchema(w);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    Type(w, "string");
  } else if constexpr (std::is_same_v<T, bool>) {
    Type(w, "boolean");
  } else if constexpr (std::is_integral_v<T>) {
    Type(w, "integer");
  } else if constexpr (std::is_floating_point_v<T>) {
    Type(w, "number");
  } else if constexpr (std::is_same_v<T, Uuid>) {
    Type(w, "string", "uuid");
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    Type(w, "string", "date-time");
  } else if constexpr (std::is_same_v<T, Raw> || std::is_same_v<T, Value>) {
    w.BeginObject();  // any JSON value
    w.EndObject();
  } else if constexpr (TextEnum<T>) {
    WriteEnumSchema<T>(w);
  } else if constexpr (IsOptional<T>::value || IsPatch<T>::value || IsChecked<T>::value) {
    using V = schema_internal::Inner<T>;
    w.BeginObject();
    w.Key("anyOf");
    w.BeginArray();
    WriteSchema<V>(w, set, use);
    Type(w, "null");
    w.EndArray();
    w.EndObject();
  } else if constexpr (IsVector<T>::value) {
    w.BeginObject();
    w.Key("type");
    w.String("array");
    w.Key("items");
    WriteSchema<typename T::value_type>(w, set, use);
    w.EndObject();
  } else if constexpr (Record<T>) {
    if (use == SchemaUse::kBody) return WriteRecord<T>(w, set, use);
    const std::type_index type(typeid(T));
    const bool known = set.Has(type);
    const std::string name = set.NameOf(type, ShortTypeName(typeid(T)));
    if (!known) {
      Writer inner;
      WriteRecord<T>(inner, set, use);
      set.Put(type, std::move(inner).Take());
    }
    w.BeginObject();
    w.Key("$ref");
    w.String("#/components/schemas/" + name);
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "no schema for this member type");
  }
}

// The schema of T as text.
template <class T>
std::string SchemaText(SchemaSet& set, SchemaUse use) {
  Writer w;
  WriteSchema<T>(w, set, use);
  return std::move(w).Take();
}

}  // namespace core::json
