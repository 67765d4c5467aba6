#include "http/date.hpp"

#include <ctime>

namespace http {

const std::string& DateValue() {
  thread_local std::time_t cached_at = 0;
  thread_local std::string value;
  std::time_t now = std::time(nullptr);
  if (now != cached_at || value.empty()) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    value.assign(buf, n);
    cached_at = now;
  }
  return value;
}

}  // namespace http
