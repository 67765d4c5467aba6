#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core {

std::string Base64Encode(std::string_view data);
// Standard alphabet with padding; nullopt when malformed.
std::optional<std::string> Base64Decode(std::string_view text);
// URL alphabet without padding, as JSON Web Tokens use it; padding or stray bytes fail.
std::string Base64URLEncode(std::string_view data);
std::optional<std::string> Base64URLDecode(std::string_view text);

}  // namespace core
