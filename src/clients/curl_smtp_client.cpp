#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "clients/mail_message.hpp"
#include "clients/smtp_client.hpp"
#include "core/cancel.hpp"
#include "core/log.hpp"

namespace clients {
namespace {

using core::ErrorKind;

// The step of the SMTP exchange that a failure belongs to, in order.
enum class Step { kDial, kGreeting, kAuth, kMailFrom, kRcptTo, kData, kWrite, kCloseData };

std::string_view StepName(Step s) {
  switch (s) {
    case Step::kDial:
      return "smtp tls dial";
    case Step::kGreeting:
      return "smtp new client";
    case Step::kAuth:
      return "smtp auth";
    case Step::kMailFrom:
      return "smtp mail from";
    case Step::kRcptTo:
      return "smtp rcpt to";
    case Step::kData:
      return "smtp data";
    case Step::kWrite:
      return "smtp write";
    case Step::kCloseData:
      return "smtp close data";
  }
  return "smtp";
}

struct Exchange {
  std::string_view message;
  std::size_t sent = 0;
  Step step = Step::kDial;
  std::string last_reply;  // the server's last reply line, cleaned for error texts
  bool delivered = false;  // the server took the message (2xx after the data)
  const core::Cancel* cancel = nullptr;
};

// Follows the exchange through curl's trace: server replies come as header-in lines, our
// commands as header-out lines. Only a command's verb is looked at: the AUTH line carries
// the credentials and is never kept.
int OnTrace(CURL*, curl_infotype type, char* data, size_t size, void* p) {
  auto* x = static_cast<Exchange*>(p);
  std::string_view text(data, size);
  if (type == CURLINFO_HEADER_IN) {
    if (x->step == Step::kDial) x->step = Step::kGreeting;
    std::string line;
    for (char c : text.substr(0, 200)) {
      if (c == '\r' || c == '\n') break;
      line.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
    }
    if (x->step == Step::kCloseData && line.starts_with('2')) x->delivered = true;
    // The goodbye that follows a refusal says nothing about it.
    if (!line.starts_with("221")) x->last_reply = std::move(line);
  } else if (type == CURLINFO_HEADER_OUT) {
    auto verb = text.substr(0, std::min<std::size_t>(text.find_first_of(" \r\n"), 5));
    if (verb == "AUTH") x->step = Step::kAuth;
    if (verb == "MAIL") x->step = Step::kMailFrom;
    if (verb == "RCPT") x->step = Step::kRcptTo;
    if (verb == "DATA") x->step = Step::kData;
  }
  return 0;
}

size_t OnRead(char* buf, size_t size, size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  x->step = Step::kWrite;
  std::size_t len = std::min(size * n, x->message.size() - x->sent);
  std::copy_n(x->message.data() + x->sent, len, buf);
  x->sent += len;
  if (len == 0) x->step = Step::kCloseData;  // curl sends the final dot and reads the reply
  return len;
}

int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(p)->cancel->Stopped() ? 1 : 0;
}

// Removes every copy of secret from text, so that no server reply or library message can
// carry the password out.
std::string Scrub(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) {
    text.replace(pos, secret.size(), "***");
    pos += 3;
  }
  return text;
}

class CurlSmtpClient final : public SmtpClient {
 public:
  CurlSmtpClient() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  core::Status Send(const SmtpSettings& s, std::string_view from, std::string_view to,
                    std::string_view message) override {
    // The addresses go into the MAIL FROM and RCPT TO lines as they are.
    if (!IsMailAddress(from)) {
      return core::Fail(ErrorKind::kInvalid, "smtp mail from: invalid sender address");
    }
    if (!IsMailAddress(to)) {
      return core::Fail(ErrorKind::kInvalid, "smtp rcpt to: invalid recipient address");
    }
    const core::Cancel& cancel = core::CurrentCancel();
    if (cancel.stop.stop_requested()) {
      return core::Fail(ErrorKind::kTimeout, "smtp tls dial: stopped");
    }
    auto remaining = cancel.Remaining();
    if (remaining <= decltype(remaining)::zero()) {
      return core::Fail(ErrorKind::kTimeout, "smtp tls dial: deadline passed");
    }
    auto timeout = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::min<decltype(remaining)>(s.timeout, remaining)),
                            std::chrono::milliseconds(1));

    CURL* h = curl_easy_init();
    if (!h) return core::Fail(ErrorKind::kInternal, "smtp tls dial: no transfer handle");
    Exchange x;
    x.message = message;
    x.cancel = &cancel;
    std::string url = SmtpURL(s.host, s.port.empty() ? "465" : s.port);
    std::string mail_from = fmt::format("<{}>", from);
    curl_slist* rcpt = curl_slist_append(nullptr, fmt::format("<{}>", to).c_str());
    char errbuf[CURL_ERROR_SIZE] = "";

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtps");
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!s.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, s.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_USERNAME, s.user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, s.password.c_str());
    curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, mail_from.c_str());
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &x);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);  // feeds OnTrace; nothing is printed
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &OnTrace);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, &x);

    CURLcode rc = curl_easy_perform(h);
    const std::string err = errbuf;  // before the goodbye can write to it
    curl_easy_cleanup(h);            // sends QUIT and closes the connection
    curl_slist_free_all(rcpt);
    if (rc == CURLE_OK) return {};
    if (x.delivered) {  // only the goodbye failed
      core::log::Warn("smtp quit error (non-fatal)", {{"error", err}});
      return {};
    }

    std::string_view step = StepName(x.step);
    if (rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_OPERATION_TIMEDOUT) {
      if (cancel.stop.stop_requested()) {
        return core::Fail(ErrorKind::kTimeout, fmt::format("{}: stopped", step));
      }
      return core::Fail(ErrorKind::kTimeout,
                        fmt::format("{}: timed out after {} ms", step, timeout.count()));
    }
    std::string what = !err.empty() ? err : curl_easy_strerror(rc);
    if (x.step != Step::kDial && !x.last_reply.empty() &&
        what.find(x.last_reply) == std::string::npos) {
      what += " (" + x.last_reply + ")";
    }
    ErrorKind kind = ErrorKind::kUnavailable;
    if (x.step == Step::kAuth) kind = ErrorKind::kForbidden;
    if (x.step == Step::kMailFrom || x.step == Step::kRcptTo) kind = ErrorKind::kInvalid;
    return core::Fail(kind, Scrub(fmt::format("{}: {}", step, what), s.password));
  }
};

}  // namespace

std::string SmtpURL(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("smtps://[{}]:{}", host, port);
  return fmt::format("smtps://{}:{}", host, port);
}

std::shared_ptr<SmtpClient> NewCurlSmtpClient() { return std::make_shared<CurlSmtpClient>(); }

}  // namespace clients
