#include "auth/error_body.hpp"

#include "core/json.hpp"

namespace auth {

// Written straight into one string: the answers of the auth gate (401) are the server's most
// frequent, and an object built to be encoded costs them several allocations.
std::string ErrorBody(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 16);
  out += "{\"error\":";
  core::json::AppendQuoted(out, message);
  out += '}';
  return out;
}

}  // namespace auth
