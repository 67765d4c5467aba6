#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Small text routines shared by every layer (headers, query strings, connection URLs, UUIDs).
namespace core {

// The value of a hexadecimal digit in either letter case, -1 for any other character.
int HexDigit(char c);

// Decodes %XX escapes (a "%" not followed by two hex digits stays as it is); with
// plus_as_space "+" becomes a space, as in query strings.
std::string PercentDecode(std::string_view s, bool plus_as_space = false);

// Equal ignoring the letter case of ASCII letters only; every other byte compares exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Whether s starts with prefix, ignoring the case of ASCII letters.
bool StartsWithFoldASCII(std::string_view s, std::string_view prefix);

// A non-empty RFC 9110 token: the characters of header names and methods.
bool IsToken(std::string_view s);

// The longest media type that IsMediaType accepts.
inline constexpr std::size_t kMaxMediaType = 255;

// A media type as it may be stored and sent on in a header: "type/subtype" of RFC 6838
// names, then parameters "; name=token" or "; name=\"quoted\"" (RFC 9110), printable
// ASCII only, at most kMaxMediaType bytes.
bool IsMediaType(std::string_view s);

}  // namespace core
