#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

// iCalendar objects (RFC 5545) as calendar servers store them: a writer that escapes and
// folds, and a reader that unfolds and unescapes what real servers send back.
namespace clients::ical {

struct Property {
  std::string name;  // upper case
  std::vector<std::pair<std::string, std::string>> params;
  std::string value;  // as on the wire (text values still escaped)
};

struct Component {
  std::string name;  // upper case: VCALENDAR, VTODO, VEVENT, VALARM ...
  std::vector<Property> properties;
  std::vector<Component> components;

  const Property* Find(std::string_view name) const;
  // The unescaped text of the first property of that name; empty when absent.
  std::string Text(std::string_view name) const;
};

// Bounds on what the reader accepts, so a hostile calendar costs bounded memory.
inline constexpr std::size_t kMaxDepth = 16;
inline constexpr std::size_t kMaxLineBytes = 1u << 20;

// The one top-level component of the text (usually a VCALENDAR). Lines may end in CRLF or
// LF; a line that starts with a space or tab continues the previous one. Fails (kInvalid)
// on a missing or mismatched END, a line without ':', nesting deeper than kMaxDepth or a
// logical line longer than kMaxLineBytes.
core::Result<Component> Parse(std::string_view text);

// TEXT escaping: backslash, semicolon, comma and line breaks (CR LF, CR and LF alike as
// one line feed).
std::string EscapeText(std::string_view text);
// The text as it reads back after EscapeText: every CR LF and lone CR a line feed.
std::string NormalizeLineBreaks(std::string_view text);
// The inverse; an unknown escape keeps the escaped character, a lone trailing backslash
// is dropped.
std::string UnescapeText(std::string_view value);

// "YYYYMMDDTHHMMSSZ".
std::string FormatUtc(std::chrono::system_clock::time_point t);

// Writes content lines with CRLF, folded at 75 octets without splitting a UTF-8 sequence.
class Writer {
 public:
  Writer& Begin(std::string_view component);
  Writer& End(std::string_view component);
  // A TEXT property, escaped.
  Writer& Text(std::string_view name, std::string_view text);
  // A property whose value is already in its wire form (dates, codes); params as
  // ";NAME=VALUE" text.
  Writer& Raw(std::string_view name, std::string_view value, std::string_view params = {});
  const std::string& str() const { return out_; }

 private:
  void Line(std::string_view line);
  std::string out_;
};

}  // namespace clients::ical
