#pragma once

#include <string>

namespace http {

// The Date header value of now ("Sun, 06 Nov 1994 08:49:37 GMT"), formatted once a second
// per thread.
const std::string& DateValue();

}  // namespace http
