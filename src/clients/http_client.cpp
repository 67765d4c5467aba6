#include "clients/http_client.hpp"

#include "core/text.hpp"

namespace clients {

std::string_view HeaderValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (core::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

}  // namespace clients
