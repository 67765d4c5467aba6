#include "core/log.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <mutex>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

namespace core::log {
namespace {

std::mutex& SinkMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

void WriteStdout(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

void AppendValue(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          char buf[24];
          auto r = std::to_chars(buf, buf + sizeof buf, x);
          out.append(buf, r.ptr);
        } else if constexpr (std::is_same_v<T, double>) {
          out += std::isfinite(x) ? fmt::format("{}", x) : "null";
        } else {
          json::AppendQuoted(out, x);
        }
      },
      v.data());
}

}  // namespace

void Setup() {
  std::lock_guard lock(SinkMutex());
  Sink() = WriteStdout;
}

void SetSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(SinkMutex());
  Sink() = std::move(sink);
}

void Write(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string line;
  line.reserve(128);
  line += "{\"time\":";
  json::AppendQuoted(line, FormatRFC3339LocalMillis(DefaultClock().Now()));
  line += ",\"level\":";
  line += level == Level::kInfo ? "\"INFO\"" : level == Level::kWarn ? "\"WARN\"" : "\"ERROR\"";
  line += ",\"msg\":";
  json::AppendQuoted(line, msg);
  for (const auto& a : attrs) {
    line.push_back(',');
    json::AppendQuoted(line, a.key);
    line.push_back(':');
    AppendValue(line, a.value);
  }
  line += "}\n";
  std::lock_guard lock(SinkMutex());
  if (Sink()) {
    Sink()(line);
  } else {
    WriteStdout(line);
  }
}

}  // namespace core::log
