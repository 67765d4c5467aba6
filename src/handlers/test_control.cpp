#include "handlers/test_control.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "core/clock.hpp"
#include "core/time.hpp"
#include "handlers/helpers.hpp"
#include "middleware/bulkhead.hpp"

namespace handlers {
namespace {

using core::json::Object;

struct ClockBody {
  std::string now;
  static constexpr auto Fields() {
    using T = ClockBody;
    return std::make_tuple(TARVO_FIELD(now));
  }
};

int StatusOf(core::ErrorKind kind) {
  switch (kind) {
    case core::ErrorKind::kInvalid:
      return 400;
    case core::ErrorKind::kForbidden:
      return 403;
    case core::ErrorKind::kNotFound:
      return 404;
    case core::ErrorKind::kUnavailable:
      return 503;
    case core::ErrorKind::kTimeout:
      return 504;
    default:
      return 500;
  }
}

// Headers a reverse proxy adds: a request carrying one came from further away than the
// loopback peer that hands it on.
constexpr std::string_view kForwardingHeaders[] = {"X-Forwarded-For", "Forwarded", "X-Real-IP"};

http::Handler LoopbackOnly(http::Handler next) {
  return [next = std::move(next)](http::Request& r, http::ResponseWriter& w) {
    bool forwarded = std::ranges::any_of(kForwardingHeaders,
                                         [&](std::string_view h) { return r.headers.Has(h); });
    if (forwarded || !IsLoopbackPeer(r.remote_addr)) {
      http::Error(w, "404 page not found", 404);
      return;
    }
    next(r, w);
  };
}

void WriteNow(http::ResponseWriter& w) {
  WriteJSON(w, 200, Object{{"now", core::FormatRFC3339UTC(core::DefaultClock().Now())}});
}

}  // namespace

bool IsLoopbackPeer(std::string_view remote_addr) {
  std::string host;
  if (remote_addr.starts_with('[')) {
    host = remote_addr.substr(1, remote_addr.find(']') - 1);
  } else {
    host = remote_addr.substr(0, remote_addr.rfind(':'));
  }
  unsigned char buf[16];
  if (::inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (::inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(buf, buf + 16, kLoopback);
  }
  return false;
}

void RegisterTestControl(http::Router& root, const core::Config& config, jobs::Registry& jobs,
                         std::shared_ptr<clients::HttpClient> tenant_client) {
  auto clock = std::make_shared<core::SettableClock>();
  core::SetDefaultClock(clock);
  auto probe_bulkhead = std::make_shared<middleware::Bulkhead>("probe", config.bulkhead_probe);

  root.Handle("GET /test-control/clock",
              LoopbackOnly([](http::Request&, http::ResponseWriter& w) { WriteNow(w); }));
  root.Handle("PUT /test-control/clock",
              LoopbackOnly([clock](http::Request& r, http::ResponseWriter& w) {
                ClockBody body;
                std::optional<core::Clock::TimePoint> t;
                if (DecodeBody(r, body)) t = core::ParseRFC3339(body.now);
                if (!t) return WriteError(w, 400, "now must be an RFC 3339 time");
                clock->Set(*t);
                WriteNow(w);
              }));
  root.Handle("DELETE /test-control/clock",
              LoopbackOnly([clock](http::Request&, http::ResponseWriter& w) {
                clock->Reset();
                WriteNow(w);
              }));
  root.Handle("POST /test-control/jobs/{name}/run",
              LoopbackOnly([&jobs](http::Request& r, http::ResponseWriter& w) {
                auto task = jobs.Find(r.PathValue("name"));
                if (!task) return WriteError(w, 404, "unknown job");
                if (auto done = task->RunOnce(); !done) {
                  return WriteError(w, StatusOf(done.error().kind()), done.error().message());
                }
                WriteJSON(w, 200, Object{{"job", task->name()}});
              }));
  root.Handle(
      "GET /test-control/probe",
      LoopbackOnly(probe_bulkhead->Wrap([tenant_client](http::Request& r, http::ResponseWriter& w) {
        clients::HttpRequest req;
        req.url = r.Query("url");
        if (std::string ms = r.Query("timeout_ms"); !ms.empty()) {
          long long v = 0;
          std::from_chars(ms.data(), ms.data() + ms.size(), v);
          if (v > 0) req.timeout = std::chrono::milliseconds(v);
        }
        auto resp = tenant_client->Send(req);
        if (!resp) return WriteError(w, StatusOf(resp.error().kind()), resp.error().message());
        WriteJSON(w, 200, Object{{"status", resp->status}, {"body", resp->body}});
      })));
}

}  // namespace handlers
