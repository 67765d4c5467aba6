#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "core/uuid.hpp"

namespace core::log {

enum class Level { kInfo, kWarn, kError };

// One attribute value; an error is written as its message, an absent value as null.
class Value {
 public:
  using Data = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string>;
  Value(std::nullptr_t) : data_(nullptr) {}
  Value(bool b) : data_(b) {}
  Value(int i) : data_(static_cast<std::int64_t>(i)) {}
  Value(long i) : data_(static_cast<std::int64_t>(i)) {}
  Value(long long i) : data_(static_cast<std::int64_t>(i)) {}
  Value(unsigned i) : data_(static_cast<std::int64_t>(i)) {}
  Value(unsigned long i) : data_(static_cast<std::int64_t>(i)) {}
  Value(double d) : data_(d) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(const Error& e) : data_(e.message()) {}
  Value(const Uuid& u) : data_(u.ToString()) {}
  template <class T>
  Value(const std::optional<T>& o) : data_(nullptr) {
    if (o) data_ = Value(*o).data_;
  }
  const Data& data() const { return data_; }

 private:
  Data data_;
};

struct Attr {
  std::string_view key;
  Value value;
};

// Installs the process-wide JSON-lines logger on standard output (minimum level INFO).
void Setup();

// Replaces the output (tests); each call receives one complete line with its line feed.
void SetSink(std::function<void(std::string_view)> sink);

void Write(Level level, std::string_view msg, std::initializer_list<Attr> attrs);
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Write(Level::kInfo, msg, attrs);
}
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Write(Level::kWarn, msg, attrs);
}
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Write(Level::kError, msg, attrs);
}

}  // namespace core::log
