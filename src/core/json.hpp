#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace core::json {

// JSON text passed through as stored (jsonb columns, audit values). Empty text stands for
// SQL NULL and is written as null.
struct Raw {
  std::string text;
  friend bool operator==(const Raw&, const Raw&) = default;
};

// Streaming writer with the encoding rules of every answer: "<", ">", "&", U+2028 and
// U+2029 escaped, invalid UTF-8 replaced by U+FFFD, shortest round-trip floats (exponent
// form below 1e-6 and from 1e21 on), raw members compacted but otherwise as stored.
class Writer {
 public:
  // Room for a typical answer up front, so that a record is written without regrowing.
  Writer() { out_.reserve(512); }

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void UuidText(const core::Uuid& u);  // as a string of its 36-character lower-case text
  void Int(std::int64_t v);
  void Double(double v);  // NaN and infinities make the encoding fail
  void Bool(bool b);
  void Null();
  // Embeds JSON text compacted; empty text is null; text that is not one valid JSON value
  // (invalid UTF-8 included) fails.
  void RawValue(std::string_view json);

  bool ok() const { return ok_; }
  void Fail() { ok_ = false; }
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();
  bool NeedsComma();  // the separator before the next element, and records that it comes
  std::string out_;
  int depth_ = 0;            // open containers
  bool need_comma_ = false;  // the innermost open container has an element
  bool after_key_ = false;
  bool ok_ = true;
};

// Appends s as a JSON string literal (quotes included) with the escapes above.
void AppendQuoted(std::string& out, std::string_view s);

// Dynamic value for ad-hoc bodies; object members are written in ascending key order.
class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  using Data =
      std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Raw, Array, Object>;
  Value() : data_(nullptr) {}
  Value(std::nullptr_t) : data_(nullptr) {}
  Value(bool b) : data_(b) {}
  Value(int i) : data_(static_cast<std::int64_t>(i)) {}
  Value(long i) : data_(static_cast<std::int64_t>(i)) {}
  Value(long long i) : data_(static_cast<std::int64_t>(i)) {}
  Value(double d) : data_(d) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(const Uuid& u) : data_(u.ToString()) {}
  Value(Raw r) : data_(std::move(r)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}
  const Data& data() const { return data_; }

 private:
  Data data_;
};

// A record lists its fields once: static constexpr auto Fields() returning a tuple of
// Field descriptors. The same list serves JSON output, JSON input and row reading.
enum FieldFlags : unsigned {
  kNoFlags = 0,
  kOmitEmpty = 1,  // left out when null, "", 0, false or an empty list
};

template <class C, class M>
struct Field {
  std::string_view name;
  M C::*member;
  unsigned flags = kNoFlags;
};

template <class C, class M>
constexpr Field<C, M> F(std::string_view name, M C::*member, unsigned flags = kNoFlags) {
  return Field<C, M>{name, member, flags};
}

// The field of member m under the member's own name, flags as for F: TARVO_FIELD(court,
// kOmitEmpty). The Fields() that uses it names its record T ("using T = Case;"); a field
// named otherwise is written with F.
#define TARVO_FIELD(m, ...) ::core::json::F(#m, &T::m __VA_OPT__(, ) __VA_ARGS__)

template <class T>
concept Record = requires {
  T::Fields();
};

// A member of a partial-update body: absent, null, or a value.
template <class T>
struct Patch {
  bool present = false;
  std::optional<T> value;
  bool IsNull() const { return present && !value; }
  bool HasValue() const { return value.has_value(); }
};

// A member of a request body whose text has a form of its own (a date): parsed when the body
// is decoded, into the value, or refused with the answer that names the member, so that the
// route refuses it in its own order among its checks. T gives Parse(text) -> optional<T> and
// Refusal(member). Absent and null leave it empty.
template <class T>
struct Checked {
  std::optional<T> value;
  std::string refusal;  // for text of another form: "invalid due_date (use YYYY-MM-DD)"
  bool blank = false;   // sent as "", which a required member counts as not given
  // Absent, null or "": what a required member refuses as missing.
  bool Missing() const { return !value && (refusal.empty() || blank); }
};

// The refusal of the first of members that holds one, in the order given; "" when none does.
template <class... T>
std::string_view FirstRefusal(const Checked<T>&... members) {
  std::string_view out;
  ((out = out.empty() ? std::string_view(members.refusal) : out), ...);
  return out;
}

template <class T>
struct IsChecked : std::false_type {};
template <class T>
struct IsChecked<Checked<T>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// ---- output ----

inline void WriteValue(Writer& w, std::string_view s) { w.String(s); }
inline void WriteValue(Writer& w, const std::string& s) { w.String(s); }
inline void WriteValue(Writer& w, const char* s) { w.String(s); }
inline void WriteValue(Writer& w, bool b) { w.Bool(b); }
inline void WriteValue(Writer& w, int v) { w.Int(v); }
inline void WriteValue(Writer& w, long v) { w.Int(v); }
inline void WriteValue(Writer& w, long long v) { w.Int(v); }
inline void WriteValue(Writer& w, double v) { w.Double(v); }
inline void WriteValue(Writer& w, const Uuid& u) { w.UuidText(u); }
inline void WriteValue(Writer& w, const Timestamp& t) { w.String(t.text); }
inline void WriteValue(Writer& w, const Raw& r) { w.RawValue(r.text); }
void WriteValue(Writer& w, const Value& v);

template <class T>
void WriteValue(Writer& w, const std::optional<T>& o);
template <class T, class A>
void WriteValue(Writer& w, const std::vector<T, A>& v);
template <class T>
void WriteValue(Writer& w, const Checked<T>& c);
template <Record T>
void WriteValue(Writer& w, const T& rec);

template <class T>
void WriteValue(Writer& w, const std::optional<T>& o) {
  if (o) {
    WriteValue(w, *o);
  } else {
    w.Null();
  }
}

template <class T>
void WriteValue(Writer& w, const Checked<T>& c) {
  WriteValue(w, c.value);
}

template <class T, class A>
void WriteValue(Writer& w, const std::vector<T, A>& v) {
  w.BeginArray();
  for (const auto& e : v) WriteValue(w, e);
  w.EndArray();
}

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsVector<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Raw>) {
    return v.text.empty();
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    return v.text.empty();
  } else {
    return false;
  }
}

// Whether a field of record T holds a list of T itself (a tree: rules and their children).
template <class T, class Fields>
struct HasSelfList : std::false_type {};
template <class T, class... C, class... M>
struct HasSelfList<T, std::tuple<Field<C, M>...>>
    : std::bool_constant<(std::is_same_v<M, std::vector<T>> || ...)> {};
template <class T>
concept SelfNesting = Record<T> && HasSelfList<T, decltype(T::Fields())>::value;

// Calls fn with field k of fields (k known at run time only).
template <class Fields, class Fn>
void VisitField(const Fields& fields, std::size_t k, Fn&& fn) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((k == I ? (fn(std::get<I>(fields)), 0) : 0), ...);
  }
  (std::make_index_sequence<std::tuple_size_v<Fields>>{});
}

// A tree of records written without recursion: the open records wait on a heap stack, so
// that a chain of any depth cannot exhaust the thread's stack.
template <SelfNesting T>
void WriteTree(Writer& w, const T& root) {
  static constexpr auto kFields = T::Fields();
  constexpr std::size_t kCount = std::tuple_size_v<decltype(kFields)>;
  constexpr std::size_t kNotInList = static_cast<std::size_t>(-1);
  struct Frame {
    const T* rec;
    std::size_t field;  // the next field to write
    std::size_t child;  // the next child while inside the field's list, else kNotInList
  };
  std::vector<Frame> stack;
  stack.push_back({&root, 0, kNotInList});
  w.BeginObject();
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.field == kCount) {
      w.EndObject();
      stack.pop_back();
      continue;
    }
    const T* next = nullptr;
    bool advance = true;
    VisitField(kFields, f.field, [&](const auto& field) {
      const auto& v = f.rec->*(field.member);
      using V = std::decay_t<decltype(v)>;
      if constexpr (std::is_same_v<V, std::vector<T>>) {
        if (f.child == kNotInList) {
          if ((field.flags & kOmitEmpty) && v.empty()) return;
          w.Key(field.name);
          w.BeginArray();
          f.child = 0;
        }
        if (f.child < v.size()) {
          next = &v[f.child++];
          advance = false;
          return;
        }
        w.EndArray();
        f.child = kNotInList;
      } else {
        if ((field.flags & kOmitEmpty) && IsEmptyValue(v)) return;
        w.Key(field.name);
        WriteValue(w, v);
      }
    });
    if (advance) ++f.field;
    if (next) {
      w.BeginObject();
      stack.push_back({next, 0, kNotInList});  // f is not used after this
    }
  }
}

template <Record T>
void WriteValue(Writer& w, const T& rec) {
  if constexpr (SelfNesting<T>) {
    WriteTree(w, rec);
  } else {
    w.BeginObject();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& v = rec.*(f.member);
                if ((f.flags & kOmitEmpty) && IsEmptyValue(v)) return;
                w.Key(f.name);
                WriteValue(w, v);
              }(),
              ...);
        },
        T::Fields());
    w.EndObject();
  }
}

// Encodes v; nullopt when the value cannot be encoded (NaN, malformed raw text).
template <class T>
std::optional<std::string> Encode(const T& v) {
  Writer w;
  WriteValue(w, v);
  if (!w.ok()) return std::nullopt;
  return w.Take();
}

// ---- input ----

// A parsed JSON value; raw views the exact source text of the value.
struct Node {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;      // unescaped string, or the number literal
  std::string_view raw;  // into the parsed source, which must outlive the node
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;

  // The member named name; of duplicate members the last one, as record decoding takes it.
  const Node* Find(std::string_view name) const;

  // Declared here and defaulted below: clang 14 otherwise instantiates the members' special
  // functions while Node is still incomplete.
  Node();
  Node(const Node&);
  Node(Node&&) noexcept;
  Node& operator=(const Node&);
  Node& operator=(Node&&) noexcept;
  ~Node();
};
inline Node::Node() = default;
inline Node::Node(const Node&) = default;
inline Node::Node(Node&&) noexcept = default;
inline Node& Node::operator=(const Node&) = default;
inline Node& Node::operator=(Node&&) noexcept = default;
inline Node::~Node() = default;

// Parses the first JSON value of text; what follows it is ignored. Empty text, malformed
// JSON, invalid UTF-8 and nesting deeper than kMaxDepth are errors.
inline constexpr int kMaxDepth = 256;
Result<Node> Parse(std::string_view text);
// Parse for text bound for the database: U+0000 in any string or member name is an error too,
// since PostgreSQL text and jsonb cannot hold it (refused, never cut short).
Result<Node> ParseText(std::string_view text);
// A Node points into the text it was read from, so reading a temporary string is refused at
// compile time (it would leave the Node dangling); literals are fine.
Result<Node> Parse(std::string&& text) = delete;
Result<Node> ParseText(std::string&& text) = delete;
inline Result<Node> Parse(const char* text) { return Parse(std::string_view(text)); }
inline Result<Node> ParseText(const char* text) { return ParseText(std::string_view(text)); }

// Scalars; each returns false on a JSON type the field cannot take.
bool DecodeValue(const Node& n, std::string& out);
bool DecodeValue(const Node& n, bool& out);
bool DecodeValue(const Node& n, int& out);
bool DecodeValue(const Node& n, long& out);
bool DecodeValue(const Node& n, long long& out);
bool DecodeValue(const Node& n, double& out);
bool DecodeValue(const Node& n, Uuid& out);
bool DecodeValue(const Node& n, Timestamp& out);
bool DecodeValue(const Node& n, Raw& out);

template <class T>
bool DecodeValue(const Node& n, std::optional<T>& out);
template <class T>
bool DecodeValue(const Node& n, Patch<T>& out);
template <class T, class A>
bool DecodeValue(const Node& n, std::vector<T, A>& out);
template <Record T>
bool DecodeValue(const Node& n, T& out);

// A member of the record's field named member: a string that T parses, or one it refuses;
// null leaves it empty. Another JSON type does not decode.
template <class T>
bool DecodeMember(const Node& n, std::string_view member, Checked<T>& out) {
  out = Checked<T>{};
  if (n.kind == Node::Kind::kNull) return true;
  if (n.kind != Node::Kind::kString) return false;
  out.value = T::Parse(n.text);
  if (!out.value) {
    out.refusal = T::Refusal(member);
    out.blank = n.text.empty();
  }
  return true;
}

template <class T>
bool DecodeValue(const Node& n, std::optional<T>& out) {
  if (n.kind == Node::Kind::kNull) {
    out.reset();
    return true;
  }
  T v{};
  if (!DecodeValue(n, v)) return false;
  out = std::move(v);
  return true;
}

template <class T>
bool DecodeValue(const Node& n, Patch<T>& out) {
  out.present = true;
  if (n.kind == Node::Kind::kNull) {
    out.value.reset();
    return true;
  }
  T v{};
  if (!DecodeValue(n, v)) return false;
  out.value = std::move(v);
  return true;
}

template <class T, class A>
bool DecodeValue(const Node& n, std::vector<T, A>& out) {
  if (n.kind == Node::Kind::kNull) return true;
  if (n.kind != Node::Kind::kArray) return false;
  out.clear();
  out.reserve(n.items.size());
  for (const auto& item : n.items) {
    T v{};
    if (!DecodeValue(item, v)) return false;
    out.push_back(std::move(v));
  }
  return true;
}

using core::EqualFoldASCII;

// Members match a field by exact name, else ignoring letter case; unknown members are
// ignored; null leaves a field as it is.
template <Record T>
bool DecodeValue(const Node& n, T& out) {
  if (n.kind == Node::Kind::kNull) return true;
  if (n.kind != Node::Kind::kObject) return false;
  bool ok = true;
  for (const auto& member : n.members) {
    // named references, not a structured binding: clang 14 cannot capture bindings
    const std::string& name = member.first;
    const Node& value = member.second;
    bool matched = false;
    auto try_match = [&](bool exact) {
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  if (matched || !ok) return;
                  if (exact ? f.name == name : EqualFoldASCII(f.name, name)) {
                    matched = true;
                    auto& field = out.*(f.member);
                    using M = std::decay_t<decltype(field)>;
                    if constexpr (IsChecked<M>::value) {
                      if (!DecodeMember(value, f.name, field)) ok = false;
                    } else {
                      if constexpr (!IsOptional<M>::value && !std::is_same_v<M, Raw>) {
                        // null leaves a plain field as it is (Patch records null itself)
                        if (value.kind == Node::Kind::kNull && !requires { field.present; }) {
                          return;
                        }
                      }
                      if (!DecodeValue(value, field)) ok = false;
                    }
                  }
                }(),
                ...);
          },
          T::Fields());
    };
    try_match(true);
    if (!matched) try_match(false);
    if (!ok) return false;
  }
  return true;
}

// Decodes the first JSON value of body (read with ParseText) into out (a record, vector, Raw
// or scalar).
template <class T>
Status Decode(std::string_view body, T& out) {
  auto node = ParseText(body);
  if (!node) return std::unexpected(node.error());
  if (!DecodeValue(*node, out)) return Fail(ErrorKind::kInvalid, "json: wrong type for a member");
  return {};
}

}  // namespace core::json
