// The libcurl client against a scripted HTTP server of the tests on a loopback port.
#include "clients/http_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "clients/address_guard.hpp"
#include "core/cancel.hpp"
#include "core/context.hpp"
#include "support/http_peer.hpp"
#include "support/own_network.hpp"

namespace {

using clients::HttpRequest;
using core::ErrorKind;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::HttpPeer;
using testsupport::PeerReply;
using testsupport::PeerRequest;
using SteadyClock = std::chrono::steady_clock;

PeerReply Echo(const PeerRequest& r) {
  return {200, {{"Content-Type", "text/plain"}, {"X-Method", r.method}}, "got " + r.target};
}

HttpRequest Get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

TEST(HttpClient, ReusesOneConnectionAcrossCallsAndThreads) {
  HttpPeer peer(Echo);
  auto client = clients::NewCurlClient();
  for (int i = 0; i < 3; ++i) {
    auto r = client->Send(Get(peer.Url("/n" + std::to_string(i))));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "got /n" + std::to_string(i));
    EXPECT_EQ(clients::HeaderValue(r->headers, "content-type"), "text/plain");
  }
  EXPECT_EQ(peer.connections(), 1);

  // Many threads at once share the connection cache safely; it never grows past them.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto r = client->Send(Get(peer.Url("/x")));
        if (r && r->status == 200 && r->body == "got /x") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 120);
  EXPECT_LE(peer.connections(), 7);
}

TEST(HttpClient, MethodsHeadersAndBodiesReachThePeer) {
  HttpPeer peer(Echo);
  auto client = clients::NewCurlClient();
  struct Case {
    std::string method;
    std::string body;
    std::string content_type;  // sent by the caller
  } cases[] = {
      {"GET", "", ""},
      {"DELETE", "", ""},
      {"POST", "", ""},
      {"PUT", "BEGIN:VCALENDAR", "text/calendar"},
      {"REPORT", "<calendar-query/>", "application/xml"},
      {"PATCH", "{\"a\":1}", ""},
  };
  for (const auto& c : cases) {
    HttpRequest req = Get(peer.Url("/m"));
    req.method = c.method;
    req.body = c.body;
    if (!c.content_type.empty()) req.headers.emplace_back("Content-Type", c.content_type);
    req.headers.emplace_back("Depth", "1");
    auto r = client->Send(req);
    ASSERT_TRUE(r.has_value()) << c.method << ": " << r.error().message();
    EXPECT_EQ(clients::HeaderValue(r->headers, "X-Method"), c.method);
    const PeerRequest got = peer.Requests().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.body, c.body) << c.method;
    EXPECT_EQ(got.Header("Depth"), "1");
    EXPECT_EQ(got.Header("Content-Type"), c.content_type) << c.method;
    EXPECT_EQ(got.Header("Expect"), "") << c.method;
  }
  HttpRequest head = Get(peer.Url("/h"));
  head.method = "HEAD";
  auto r = client->Send(head);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(peer.Requests().back().method, "HEAD");
}

// A call made while a request is current carries its id; one of a job round carries none,
// and an id the caller sets itself is sent as it is.
TEST(HttpClient, CallsForARequestCarryItsId) {
  HttpPeer peer(Echo);
  auto client = clients::NewCurlClient();
  auto sent_id = [&](std::optional<std::string> own) {
    HttpRequest req = Get(peer.Url("/id"));
    if (own) req.headers.emplace_back("X-Request-ID", *own);
    auto r = client->Send(req);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    const PeerRequest got = peer.Requests().back();
    int copies = 0;
    for (const auto& [name, value] : got.headers) copies += name == "X-Request-ID";
    EXPECT_LE(copies, 1);
    return got.Header("X-Request-ID");
  };
  EXPECT_EQ(sent_id(std::nullopt), "");
  core::RequestContext ctx;
  ctx.request_id = "req-77";
  {
    core::ScopedRequest scoped(ctx);
    EXPECT_EQ(sent_id(std::nullopt), "req-77");
    EXPECT_EQ(sent_id("peer-own"), "peer-own");
  }
  EXPECT_EQ(sent_id(std::nullopt), "");
}

// Text that would end a request line early is refused before a connection opens, whichever
// client built the request; what a header may lawfully hold still goes through.
TEST(HttpClient, HeadersThatCouldSplitALineAreNeverSent) {
  HttpPeer peer(Echo);
  auto client = clients::NewCurlClient();
  struct Case {
    std::string what;
    std::string method;
    std::string name, value;
  };
  const std::vector<Case> refused = {
      {"CRLF in a value", "POST", "Content-Type", "text/plain\r\nX-Injected: yes"},
      {"lone LF in a value", "POST", "Content-Type", "text/plain\nx-upsert: false"},
      {"lone CR in a value", "GET", "Authorization", "Bearer k\rX: y"},
      {"NUL in a value", "GET", "Authorization", std::string("Bearer k\0tail", 13)},
      {"colon in a name", "GET", "X-A: b\r\nX-C", "d"},
      {"space in a name", "GET", "X A", "b"},
      {"empty name", "GET", "", "b"},
      {"line break in the method", "GET / HTTP/1.1\r\nX-Injected: yes\r\n\r\nGET", "Depth", "1"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    HttpRequest req = Get(peer.Url("/h"));
    req.method = c.method;
    req.headers.emplace_back(c.name, c.value);
    auto r = client->Send(req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::kInvalid) << r.error().message();
    EXPECT_EQ(r.error().message().find("Bearer"), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(peer.connections(), 0);

  HttpRequest fine = Get(peer.Url("/h"));
  fine.headers.emplace_back("X-Note", "tab\there, \xC3\xA4 and \"quotes\"");
  auto r = client->Send(fine);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(peer.Requests().back().Header("X-Note"), "tab\there, \xC3\xA4 and \"quotes\"");
}

TEST(HttpClient, ResponseBodiesAreBounded) {
  const std::string body(1000, 'x');
  for (bool chunked : {false, true}) {
    HttpPeer peer([&](const PeerRequest&) {
      PeerReply reply{200, {}, body};
      if (chunked) reply.headers.emplace_back("Transfer-Encoding", "chunked");
      return reply;
    });
    auto client = clients::NewCurlClient();
    HttpRequest req = Get(peer.Url("/big"));
    req.max_response_bytes = 1000;
    auto fits = client->Send(req);
    ASSERT_TRUE(fits.has_value()) << fits.error().message();
    EXPECT_EQ(fits->body, body);
    req.max_response_bytes = 999;
    auto over = client->Send(req);
    ASSERT_FALSE(over.has_value()) << "chunked " << chunked;
    EXPECT_EQ(over.error().kind(), ErrorKind::kUnavailable);
    EXPECT_EQ(over.error().message(), "GET " + peer.Url("") + ": response larger than 999 bytes");
  }
}

TEST(HttpClient, RedirectsAreAnsweredAsTheyAreUnlessAsked) {
  HttpPeer peer([](const PeerRequest& r) {
    if (r.target == "/from") return PeerReply{302, {{"Location", "/to"}}, "moved"};
    return Echo(r);
  });
  auto client = clients::NewCurlClient();
  HttpRequest req = Get(peer.Url("/from"));
  auto plain = client->Send(req);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(clients::HeaderValue(plain->headers, "Location"), "/to");
  EXPECT_EQ(peer.Requests().size(), 1u);

  req.follow_redirects = true;
  auto followed = client->Send(req);
  ASSERT_TRUE(followed.has_value()) << followed.error().message();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "got /to");
  EXPECT_EQ(clients::HeaderValue(followed->headers, "Location"), "");
  EXPECT_EQ(peer.Requests().size(), 3u);
}

// A peer that never answers: each way of ending the wait ends the call promptly.
TEST(HttpClient, HungCallsEndAtTheirTimeOutDeadlineOrStop) {
  HttpPeer peer([](const PeerRequest&) {
    PeerReply never;
    never.hang = true;
    return never;
  });
  auto client = clients::NewCurlClient();

  auto started = SteadyClock::now();
  HttpRequest req = Get(peer.Url("/slow"));
  req.timeout = milliseconds(300);
  auto timed_out = client->Send(req);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind(), ErrorKind::kTimeout);
  EXPECT_EQ(timed_out.error().message(), "GET " + peer.Url("") + ": timed out after 300 ms");

  // The deadline of the current cancel is shorter than the call's own time-out.
  req.timeout = seconds(60);
  {
    core::Cancel cancel{{}, SteadyClock::now() + milliseconds(300)};
    core::ScopedCancel scope(cancel);
    auto r = client->Send(req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::kTimeout);
  }
  {
    std::stop_source stop;
    core::Cancel cancel{stop.get_token()};
    std::jthread stopper([&] {
      peer.WaitForRequests(3, seconds(10));
      stop.request_stop();
    });
    core::ScopedCancel scope(cancel);
    auto r = client->Send(req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::kTimeout);
    EXPECT_EQ(r.error().message(), "GET " + peer.Url("") + ": stopped");
  }
  EXPECT_LT(SteadyClock::now() - started, seconds(15));

  // Already past: nothing is sent.
  int before = peer.connections();
  core::Cancel past{{}, SteadyClock::now() - milliseconds(1)};
  core::ScopedCancel scope(past);
  auto r = client->Send(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::kTimeout);
  EXPECT_EQ(peer.connections(), before);
}

TEST(HttpClient, PeersThatCannotBeReachedAreUnavailable) {
  auto client = clients::NewCurlClient();
  int port;
  {
    HttpPeer gone(Echo);
    port = gone.port();
  }
  auto r = client->Send(Get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::kUnavailable);
  auto bad = client->Send(Get("ftp://127.0.0.1/"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::kInvalid);
}

// Streams a body in small pieces, as an upload arriving from a client would.
class Pieces : public clients::BodySource {
 public:
  Pieces(std::string text, std::size_t step) : text_(std::move(text)), step_(step) {}
  core::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (fail_at_ && pos_ >= *fail_at_)
      return core::Fail(ErrorKind::kTimeout, "client body stalled");
    std::size_t len = std::min({n, step_, text_.size() - pos_});
    text_.copy(buf, len, pos_);
    pos_ += len;
    return len;
  }
  std::optional<std::size_t> fail_at_;

 private:
  std::string text_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

class Collect : public clients::ResponseSink {
 public:
  core::Status Begin(int status, const clients::HeaderList& headers) override {
    events += "begin " + std::to_string(status) + " " +
              std::string(clients::HeaderValue(headers, "X-Method")) + ";";
    return {};
  }
  core::Status Write(std::string_view chunk) override {
    if (refuse) return core::Fail(ErrorKind::kUnavailable, "client went away");
    events += "data;";
    body += chunk;
    return {};
  }
  std::string events;
  std::string body;
  bool refuse = false;
};

TEST(HttpClient, StreamsBodiesBothWays) {
  std::string payload;
  for (int i = 0; i < 20000; ++i) payload += std::to_string(i) + ",";
  HttpPeer peer([](const PeerRequest& r) {
    return PeerReply{201, {{"X-Method", r.method}}, r.method == "GET" ? "stored" : r.body};
  });
  auto client = clients::NewCurlClient();
  for (bool sized : {true, false}) {
    Pieces source(payload, 777);
    Collect sink;
    HttpRequest req = Get(peer.Url("/object/a.pdf"));
    req.method = "PUT";
    req.body_source = &source;
    if (sized) req.body_size = payload.size();
    req.sink = &sink;
    auto r = client->Send(req);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(sink.body, payload);
    EXPECT_TRUE(sink.events.starts_with("begin 201 PUT;data;")) << sink.events;
    auto got = peer.Requests().back();
    EXPECT_EQ(got.body, payload);
    EXPECT_EQ(got.Header("Transfer-Encoding"), sized ? "" : "chunked");
  }

  // A failing source or sink ends the call with its own error.
  Pieces stalls(payload, 1000);
  stalls.fail_at_ = 5000;
  HttpRequest up = Get(peer.Url("/object/b.pdf"));
  up.method = "PUT";
  up.body_source = &stalls;
  auto r = client->Send(up);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "client body stalled");

  Collect refuses;
  refuses.refuse = true;
  HttpRequest down = Get(peer.Url("/object/c.pdf"));
  down.sink = &refuses;
  auto d = client->Send(down);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "client went away");
}

// Each refused range at its edges and just outside them; the IPv6 forms that carry an IPv4
// address are judged by it.
TEST(AddressGuard, RefusesEverySpecialPurposeRangeAndEmbeddedForm) {
  struct Case {
    const char* address;
    bool refused;
  } cases[] = {
      {"0.0.0.0", true},
      {"0.255.255.255", true},
      {"1.0.0.0", false},
      {"9.255.255.255", false},
      {"10.0.0.0", true},
      {"10.255.255.255", true},
      {"11.0.0.0", false},
      {"100.63.255.255", false},
      {"100.64.0.0", true},
      {"100.100.100.200", true},
      {"100.127.255.255", true},
      {"100.128.0.0", false},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"128.0.0.0", false},
      {"169.253.255.255", false},
      {"169.254.169.254", true},
      {"169.255.0.0", false},
      {"172.15.255.255", false},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"191.255.255.255", false},
      {"192.0.0.8", true},
      {"192.0.1.0", false},
      {"192.0.2.2", true},
      {"192.0.3.0", false},
      {"192.88.98.255", false},
      {"192.88.99.1", true},
      {"192.88.100.0", false},
      {"192.167.255.255", false},
      {"192.168.1.1", true},
      {"192.169.0.1", false},
      {"198.17.255.255", false},
      {"198.18.0.0", true},
      {"198.19.255.255", true},
      {"198.20.0.0", false},
      {"198.51.99.255", false},
      {"198.51.100.7", true},
      {"198.51.101.0", false},
      {"203.0.112.255", false},
      {"203.0.113.9", true},
      {"203.0.114.0", false},
      {"223.255.255.255", false},
      {"224.0.0.1", true},
      {"239.255.255.255", true},
      {"240.0.0.1", true},
      {"255.255.255.255", true},
      {"8.8.8.8", false},
      {"::", true},
      {"::1", true},
      {"::2", true},  // IPv4-compatible 0.0.0.2
      {"::10.0.0.1", true},
      {"::100.100.100.200", true},
      {"::8.8.8.8", false},
      {"::ffff:127.0.0.1", true},
      {"::FFFF:7F00:1", true},
      {"::ffff:10.0.0.1", true},
      {"::ffff:169.254.1.1", true},
      {"::ffff:100.100.100.200", true},
      {"::ffff:198.18.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"::1:0:0:1", false},  // outside ::/96
      {"64:ff9b::a00:1", true},
      {"64:ff9b::100.100.100.200", true},
      {"64:ff9b::127.0.0.1", true},
      {"64:ff9b::808:808", false},
      {"64:ff9b:1::808:808", true},
      {"64:ff9b:1:ffff::1", true},
      {"64:ff9b:2::1", false},
      {"2002:a00:1::", true},
      {"2002:c0a8:101::1", true},
      {"2002:6464:64c8::1", true},
      {"2002:808:808::1", false},
      {"100::1", true},
      {"100::ffff:ffff:ffff:ffff", true},
      {"100:0:0:1::1", false},
      {"2001::1", true},
      {"2001:2::1", true},
      {"2001:10::1", true},
      {"2001:db8::1", true},
      {"2001:db8:ffff::1", true},
      {"2001:db9::1", false},
      {"2001:4860:4860::8888", false},
      {"3fff::1", true},
      {"5f00::1", true},
      {"fbff::1", false},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"fdff:ffff::1", true},
      {"fe00::1", false},
      {"fe7f::1", false},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", true},
      {"ff00::1", true},
      {"ff02::1", true},
      {"2a00:1450::1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clients::IsRefusedAddress(std::string_view(c.address)), c.refused) << c.address;
  }
  for (const char* not_numeric : {"localhost", "fe80::1%lo", "10.0.0.1/8", ""}) {
    EXPECT_EQ(clients::IsRefusedAddress(std::string_view(not_numeric)), std::nullopt)
        << not_numeric;
  }
  // The byte forms that the connection callback checks: 4 or 16 bytes, anything else refused.
  const std::uint8_t shared[] = {100, 100, 100, 200}, global[] = {8, 8, 8, 8};
  EXPECT_TRUE(clients::IsRefusedAddress(std::span<const std::uint8_t>(shared)));
  EXPECT_FALSE(clients::IsRefusedAddress(std::span<const std::uint8_t>(global)));
  EXPECT_TRUE(clients::IsRefusedAddress(std::span<const std::uint8_t>(global).first(3)));
}

TEST(AddressGuard, GuardedClientsNeverConnectToRefusedAddresses) {
  HttpPeer v4(Echo);
  auto guarded = clients::NewCurlClient({.guard_addresses = true});
  std::vector<std::string> urls = {v4.Url("/"),
                                   "http://localhost:" + std::to_string(v4.port()) + "/",
                                   "http://[::ffff:127.0.0.1]:" + std::to_string(v4.port()) + "/"};
  for (const auto& url : urls) {
    auto r = guarded->Send(Get(url));
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error().kind(), ErrorKind::kForbidden) << url << ": " << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(": address not allowed: 127.0.0.1") ||
                r.error().message().ends_with(": address not allowed: ::1") ||
                r.error().message().ends_with(": address not allowed: ::ffff:127.0.0.1"))
        << r.error().message();
  }
  EXPECT_EQ(v4.connections(), 0);

  auto allowed = clients::NewCurlClient({.guard_addresses = true, .allow_private = true});
  for (const auto& url : urls) {
    auto r = allowed->Send(Get(url));
    ASSERT_TRUE(r.has_value()) << url << ": " << r.error().message();
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_GE(v4.connections(), 1);
}

// Through an address that the guard admits, on the loopback interface of a network namespace
// of the test's own: allowed, and a redirect from there to loopback is refused when followed.
TEST(AddressGuard, AdmittedPeersPassAndTheirRedirectsAreCheckedAgain) {
  constexpr std::string_view kAdmitted = "198.20.0.1";  // just past 198.18.0.0/15
  auto address = testsupport::OwnNetworkAddress();
  if (!address) {
    auto status = testsupport::RerunInOwnNetwork(kAdmitted);
    if (!status) GTEST_SKIP() << status.error();
    EXPECT_EQ(*status, 0) << "the run in the namespace failed; its output is above";
    return;
  }
  ASSERT_EQ(clients::IsRefusedAddress(std::string_view(*address)), false);
  HttpPeer inner(Echo);
  std::string inner_url = inner.Url("/inner");
  HttpPeer outer(
      [&](const PeerRequest& r) {
        if (r.target == "/bounce") return PeerReply{302, {{"Location", inner_url}}, ""};
        return Echo(r);
      },
      *address);
  auto guarded = clients::NewCurlClient({.guard_addresses = true});
  auto direct = guarded->Send(Get(outer.Url("/hello")));
  ASSERT_TRUE(direct.has_value()) << direct.error().message();
  EXPECT_EQ(direct->body, "got /hello");
  HttpRequest bounce = Get(outer.Url("/bounce"));
  bounce.follow_redirects = true;
  auto r = guarded->Send(bounce);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::kForbidden) << r.error().message();
  EXPECT_EQ(inner.connections(), 0);
}

}  // namespace
