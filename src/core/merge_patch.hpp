#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace core::json {

// The JSON merge patch of RFC 7396: target with patch applied. An object patch merges member
// by member (null removes a member, an object merges further down, anything else replaces);
// any other patch replaces the target. Empty target text counts as null. Malformed input of
// either is kInvalid.
Result<std::string> MergePatch(std::string_view target, std::string_view patch);

}  // namespace core::json
