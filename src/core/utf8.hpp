#pragma once

#include <cstddef>
#include <string_view>

namespace core {

// Length of the well-formed UTF-8 sequence starting at s[i], 0 when it is malformed
// (overlong forms, surrogates and code points above U+10FFFF are malformed).
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i);

// Number of code points; each byte of a malformed sequence counts as one.
std::size_t Utf8RuneCount(std::string_view s);

// Well-formed UTF-8 without U+0000: text that PostgreSQL stores as it is.
bool IsStorableText(std::string_view s);

}  // namespace core
