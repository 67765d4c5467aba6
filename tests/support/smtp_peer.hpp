#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

// A real SMTP server (aiosmtpd under Debian's Python) with implicit TLS and PLAIN
// authentication on a free loopback port, with a throw-away certificate made for it. It
// records every message it accepts.
namespace testsupport {

struct SmtpMessage {
  std::string mail_from;
  std::vector<std::string> rcpt_tos;
  std::string login;
  std::string raw;  // the DATA as received, dot-stuffing undone
  // Parsed by Python's mail parser: headers decoded, body as text.
  std::string from, to, subject, date, message_id, content_type, charset, body;
  std::vector<std::string> defects;
};

class SmtpPeer {
 public:
  struct Options {
    std::string user = "mailer";
    std::string password = "s3cret-smtp-pass";
    // The name the certificate is made for; the server is always reached as 127.0.0.1.
    std::string cert_host = "127.0.0.1";
    std::vector<std::string> refuse;  // recipients answered 550
  };

  explicit SmtpPeer(Options options);
  SmtpPeer() : SmtpPeer(Options{}) {}
  ~SmtpPeer();
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  const Options& options() const { return options_; }
  // The certificate as a CA file for the client to trust.
  std::string ca_file() const;
  std::vector<SmtpMessage> Messages() const;
  // Waits until at least n messages have arrived; false after the timeout.
  bool WaitForMessages(std::size_t n, std::chrono::milliseconds timeout) const;
  void Stop();
  // Starts a stopped server again on the same port, keeping the messages recorded so far.
  bool Restart();

 private:
  void Launch(int port);

  Options options_;
  std::string dir_;
  int pid_ = -1;
  int port_ = 0;
};

}  // namespace testsupport
