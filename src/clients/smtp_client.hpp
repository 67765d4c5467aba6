#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

// Outbound mail: one message to one recipient over implicit TLS (SMTPS) with AUTH PLAIN.
// libcurl stays inside the .cpp files of this folder.
namespace clients {

struct SmtpSettings {
  std::string host;  // a name or an address; an IPv6 address is dialled in brackets
  std::string port = "465";
  std::string user;
  std::string password;  // never part of an error text or a log line
  // PEM file of the certificates that the server's must chain to; empty for the system's
  // store. The name checked is always the host.
  std::string ca_file;
  // Bound on one delivery from dial to the end of the data; the deadline of
  // core::CurrentCancel() bounds it further.
  std::chrono::milliseconds timeout{30000};
};

// Failures name the step that failed, as "smtp tls dial: ...", "smtp new client: ...",
// "smtp auth: ...", "smtp mail from: ...", "smtp rcpt to: ...", "smtp data: ...",
// "smtp write: ..." or "smtp close data: ...", with the server's reply where there was one:
// kTimeout when the time-out or the current cancel ended it, kForbidden for refused
// credentials, kInvalid for a refused address, kUnavailable otherwise.
class SmtpClient {
 public:
  virtual ~SmtpClient() = default;
  // Delivers message (RFC 5322 text with CRLF line ends, dot-stuffed here) from -> to;
  // addresses that are not IsMailAddress are refused (kInvalid) before any dial.
  virtual core::Status Send(const SmtpSettings& settings, std::string_view from,
                            std::string_view to, std::string_view message) = 0;
};

// "smtps://host:port", "smtps://[::1]:port" for an IPv6 literal.
std::string SmtpURL(std::string_view host, std::string_view port);

std::shared_ptr<SmtpClient> NewCurlSmtpClient();

}  // namespace clients
