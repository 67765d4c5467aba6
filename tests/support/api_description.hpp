#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/json.hpp"

// Holds every answer the API tests receive to the server's own description of its API, so
// that the description stays true: an answer whose status the description does not list for
// its operation, or whose body its schema refuses, fails the test that received it.
namespace testsupport {

// A configuration under which every optional module serves its routes (the AI routes need
// a key, for one).
core::Config DescribedConfig();

// The description of the server under DescribedConfig(), as it serves it, parsed once.
const core::json::Node& ApiDescription();

// Why the answer to method target (path and query) does not conform, or nullopt when it does
// or when the description has no such operation (unknown paths, HEAD, OPTIONS).
std::optional<std::string> CheckAnswer(std::string_view method, std::string_view target, int status,
                                       std::string_view content_type, std::string_view body);

// Why a JSON request body that the server took (a 2xx answer) does not conform to the body
// its operation describes, or nullopt: the description must not refuse what the server
// takes. Bodies the server refused, and other media types, are not checked.
std::optional<std::string> CheckRequest(std::string_view method, std::string_view target,
                                        std::string_view content_type, std::string_view body,
                                        int status);

// Why value does not conform to schema, a JSON Schema of the subset the description uses
// (type, properties, required, additionalProperties, items, anyOf, const, enum, format,
// maxLength, minimum, maximum, $ref into root), or nullopt.
// kAsTheServerReads holds a request body as the server's reader takes it: member names in
// any ASCII case, and a null member as an absent one.
enum class Reading { kExactly, kAsTheServerReads };
std::optional<std::string> Validate(const core::json::Node& schema, const core::json::Node& value,
                                    const core::json::Node& root,
                                    Reading reading = Reading::kExactly);

}  // namespace testsupport
