#include "clients/http_client.hpp"

#include "core/text.hpp"

namespace clients {

bool IsSendableHeader(std::string_view name, std::string_view value) {
  return core::IsToken(name) &&
         value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view HeaderValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (core::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

}  // namespace clients
