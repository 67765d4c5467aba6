#pragma once

#include <string>
#include <string_view>

namespace auth {

// {"error": message}, written by the JSON writer: the body of the gates' refusals.
std::string ErrorBody(std::string_view message);

}  // namespace auth
