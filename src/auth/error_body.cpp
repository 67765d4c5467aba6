#include "auth/error_body.hpp"

#include "core/json.hpp"

namespace auth {

std::string ErrorBody(std::string_view message) {
  return core::json::Encode(core::json::Object{{"error", message}}).value_or("");
}

}  // namespace auth
