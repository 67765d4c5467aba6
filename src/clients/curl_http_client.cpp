#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "clients/address_guard.hpp"
#include "clients/http_client.hpp"
#include "core/cancel.hpp"
#include "core/context.hpp"
#include "core/text.hpp"

namespace clients {
namespace {

using core::ErrorKind;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "https://host:port" of a URL, for error texts: paths and user info stay out of logs.
std::string Origin(const std::string& url) {
  CURLU* u = curl_url();
  std::string out = "the peer";
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    curl_url_get(u, CURLUPART_PORT, &port, 0);
    if (scheme && host)
      out = fmt::format("{}://{}{}{}", scheme, host, port ? ":" : "", port ? port : "");
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// The state of one call, reached from curl's callbacks.
struct Call {
  const HttpRequest* request = nullptr;
  const core::Cancel* cancel = nullptr;
  bool guard = false;
  HttpResponse response;
  std::size_t received = 0;
  bool too_large = false;
  bool begun = false;
  std::string refused;                 // the address the guard refused, if any
  std::optional<core::Error> failure;  // of the source or the sink
  CURL* easy = nullptr;
};

size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* call = static_cast<Call*>(p);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    call->response.headers.clear();  // a new response (interim, or after a redirect)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    call->response.headers.emplace_back(line.substr(0, colon), value);
  }
  return size * n;
}

// Hands the status and headers to the sink once.
bool BeginSink(Call* call) {
  if (call->begun || !call->request->sink) return true;
  call->begun = true;
  long status = 0;
  curl_easy_getinfo(call->easy, CURLINFO_RESPONSE_CODE, &status);
  auto begun = call->request->sink->Begin(static_cast<int>(status), call->response.headers);
  if (!begun) call->failure = begun.error();
  return begun.has_value();
}

size_t OnBody(char* data, size_t size, size_t n, void* p) {
  auto* call = static_cast<Call*>(p);
  std::size_t len = size * n;
  if (len > call->request->max_response_bytes -
                std::min(call->received, call->request->max_response_bytes)) {
    call->too_large = true;
    return 0;
  }
  call->received += len;
  if (!call->request->sink) {
    call->response.body.append(data, len);
    return len;
  }
  if (!BeginSink(call)) return 0;
  if (auto written = call->request->sink->Write(std::string_view(data, len)); !written) {
    call->failure = written.error();
    return 0;
  }
  return len;
}

size_t OnRead(char* buf, size_t size, size_t n, void* p) {
  auto* call = static_cast<Call*>(p);
  auto got = call->request->body_source->Read(buf, size * n);
  if (!got) {
    call->failure = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

// Called by curl about once a second while idle, more often while data moves.
int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Call*>(p)->cancel->Stopped() ? 1 : 0;
}

// Every connection opens here, with the address curl will connect to: the guard checks
// that very address, so a name that resolves differently a moment later changes nothing.
curl_socket_t OnOpenSocket(void* p, curlsocktype purpose, struct curl_sockaddr* addr) {
  auto* call = static_cast<Call*>(p);
  if (call->guard && purpose == CURLSOCKTYPE_IPCXN) {
    bool refused = true;
    char text[INET6_ADDRSTRLEN] = "?";
    if (addr->family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&addr->addr);
      refused = IsRefusedAddress(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&in->sin_addr), 4));
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    } else if (addr->family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
      refused = IsRefusedAddress(std::span<const std::uint8_t>(in6->sin6_addr.s6_addr, 16));
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    }
    if (refused) {
      call->refused = text;
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(addr->family, addr->socktype, addr->protocol);
}

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(HttpClientOptions options) : options_(options) {
    GlobalInit();
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlClient::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlClient::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~CurlClient() override {
    for (CURL* h : idle_) curl_easy_cleanup(h);
    curl_share_cleanup(share_);
  }

  core::Result<HttpResponse> Send(const HttpRequest& req) override {
    const core::Cancel& cancel = core::CurrentCancel();
    auto fail = [&](ErrorKind kind, std::string_view what) {
      return core::Fail(kind, fmt::format("{} {}: {}", req.method, Origin(req.url), what));
    };
    if (cancel.stop.stop_requested()) return fail(ErrorKind::kTimeout, "stopped");
    auto remaining = cancel.Remaining();
    if (remaining <= decltype(remaining)::zero())
      return fail(ErrorKind::kTimeout, "deadline passed");
    // A streamed body may move the deadline while curl reads it (a request body arriving at
    // its minimum rate), so then the progress callback alone watches the live deadline.
    auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
        req.body_source ? std::chrono::duration_cast<decltype(remaining)>(req.timeout)
                        : std::min<decltype(remaining)>(req.timeout, remaining));
    timeout = std::max(timeout, std::chrono::milliseconds(1));
    // One place for every client: text that could split a line of the request is refused
    // before anything is sent. The value stays out of the error, it may be a credential.
    if (!core::IsToken(req.method)) return fail(ErrorKind::kInvalid, "method is no token");
    for (const auto& [name, value] : req.headers) {
      if (!IsSendableHeader(name, value)) {
        return fail(ErrorKind::kInvalid, core::IsToken(name)
                                             ? "header " + name + " holds CR, LF or NUL"
                                             : std::string("header name is no token"));
      }
    }

    CURL* h = Acquire();
    Call call;
    call.request = &req;
    call.cancel = &cancel;
    call.guard = options_.guard_addresses && !options_.allow_private;
    call.easy = h;

    curl_slist* headers = nullptr;
    bool has_content_type = false;
    bool has_request_id = false;
    for (const auto& [name, value] : req.headers) {
      if (core::EqualFoldASCII(name, "Content-Type")) has_content_type = true;
      if (core::EqualFoldASCII(name, "X-Request-ID")) has_request_id = true;
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers = curl_slist_append(headers, line.c_str());
    }
    // A call made for a request carries its id, so that the peer's log meets ours.
    const core::RequestContext* request = core::CurrentRequest();
    if (!has_request_id && request && core::IsSaneRequestId(request->request_id)) {
      headers = curl_slist_append(headers, ("X-Request-ID: " + request->request_id).c_str());
    }
    headers = curl_slist_append(headers, "Expect:");  // no 100-continue pause before bodies
    bool has_body = req.body_source || !req.body.empty() || req.method == "POST" ||
                    req.method == "PUT" || req.method == "PATCH";
    // curl's POST mode carries every body; it would add a form Content-Type of its own.
    if (has_body && !has_content_type) headers = curl_slist_append(headers, "Content-Type:");

    char errbuf[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(h, CURLOPT_SHARE, share_);
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // direct: the guard must see the real peer
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The bound of the shared cache of idle connections (curl's own is 4 per call).
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, static_cast<long>(options_.max_idle_connections));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
    curl_easy_setopt(
        h, CURLOPT_MAXFILESIZE_LARGE,
        static_cast<curl_off_t>(std::min<std::size_t>(req.max_response_bytes, INT64_MAX)));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &call);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &call);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &call);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &call);

    if (req.transfer_buffer_bytes > 0) {
      curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(req.transfer_buffer_bytes));
      curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(req.transfer_buffer_bytes));
    }
    if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (has_body) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      if (req.body_source) {
        curl_easy_setopt(h, CURLOPT_READFUNCTION, &OnRead);
        curl_easy_setopt(h, CURLOPT_READDATA, &call);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         req.body_size ? static_cast<curl_off_t>(*req.body_size) : curl_off_t{-1});
      } else {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      }
      if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      call.response.status = static_cast<int>(status);
      if (!BeginSink(&call)) rc = CURLE_WRITE_ERROR;
    }
    curl_slist_free_all(headers);
    Release(h);

    if (rc == CURLE_OK) return std::move(call.response);
    if (call.failure) return core::Fail(*call.failure);
    if (call.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      return fail(ErrorKind::kUnavailable,
                  fmt::format("response larger than {} bytes", req.max_response_bytes));
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_OPERATION_TIMEDOUT) {
      if (cancel.stop.stop_requested()) return fail(ErrorKind::kTimeout, "stopped");
      return fail(ErrorKind::kTimeout, fmt::format("timed out after {} ms", timeout.count()));
    }
    if (!call.refused.empty() && rc == CURLE_COULDNT_CONNECT) {
      return fail(ErrorKind::kForbidden, "address not allowed: " + call.refused);
    }
    std::string what = *errbuf ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
      return fail(ErrorKind::kInvalid, what);
    }
    return fail(ErrorKind::kUnavailable, what);
  }

 private:
  CURL* Acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void Release(CURL* h) {
    curl_easy_reset(h);
    {
      std::lock_guard lock(mu_);
      if (static_cast<int>(idle_.size()) < options_.max_idle_handles) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<CurlClient*>(p)->locks_[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* p) {
    static_cast<CurlClient*>(p)->locks_[static_cast<std::size_t>(data) % kLocks].unlock();
  }

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  HttpClientOptions options_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

}  // namespace

std::shared_ptr<HttpClient> NewCurlClient(HttpClientOptions options) {
  return std::make_shared<CurlClient>(options);
}

}  // namespace clients
