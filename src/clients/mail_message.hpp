#pragma once

#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"

// Plain-text mail as RFC 5322 text: the one place where user text becomes header text.
namespace clients {

struct MailMessage {
  std::string from_name;  // display name of the sender, printable ASCII
  std::string from;       // addresses, checked with IsMailAddress
  std::string to;
  std::string subject;  // any UTF-8; line breaks and control characters become spaces
  std::string body;     // UTF-8; line ends of any kind are sent as CRLF
  core::Clock::TimePoint date;
  std::string message_id;  // without angle brackets; no header when empty
};

// An address that can stand in a header and an SMTP envelope as it is: ASCII
// local@domain without spaces, quotes, angle brackets, commas or control characters.
bool IsMailAddress(std::string_view address);

// t as an RFC 5322 date in the server's local zone ("Mon, 02 Mar 2026 08:00:00 +0100"),
// written the same whatever the process locale.
std::string FormatMailDate(core::Clock::TimePoint t);

// Header text as it may follow "Name: ": kept as it is when it is short printable ASCII,
// else RFC 2047 encoded words (UTF-8, Base64) folded onto lines of at most 78 octets.
// prefix_len is what precedes the text on the first line.
std::string EncodeHeaderText(std::string_view text, std::size_t prefix_len);

// The whole message with CRLF line ends. The body goes 8bit unless a line is longer than
// SMTP allows (998 octets), then quoted-printable. Fails (kInvalid) for an address that is
// not IsMailAddress.
core::Result<std::string> FormatMessage(const MailMessage& m);

}  // namespace clients
