#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/cancel.hpp"
#include "core/log.hpp"
#include "http/server.hpp"
#include "support/http_client.hpp"

namespace {

using namespace std::chrono_literals;
using test::Client;
using test::HttpResponse;

// Runs a server on a free port in this process for the duration of one test.
class HttpServerTest : public ::testing::Test {
 protected:
  void Start(http::Handler handler, http::ServerOptions options = {}) {
    options.port = "0";
    if (options.threads == http::ServerOptions{}.threads) options.threads = 4;
    auto s = http::Server::Listen(options, std::move(handler));
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    thread_ = std::thread([this] { served_ = server_->Serve(); });
  }

  void TearDown() override {
    if (!server_) return;
    server_->Stop();
    thread_.join();
    EXPECT_TRUE(served_) << served_.error().message();
  }

  std::uint16_t port() const { return server_->port(); }

  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  core::Status served_;
};

// Answers with what the request looked like and what its body held.
void Echo(http::Request& r, http::ResponseWriter& w) {
  auto body = r.ReadBody();
  if (!body) {
    int status = body.error() == http::BodyError::kTooLarge  ? 413
                 : body.error() == http::BodyError::kTimeout ? 408
                                                             : 400;
    return http::Error(w, "body error", status);
  }
  w.Header().Set("X-Method", r.method);
  w.Header().Set("X-Path", r.path);
  w.Header().Set("X-Raw-Path", r.raw_path);
  w.Header().Set("X-Raw-Query", r.raw_query);
  w.Header().Set("X-Remote", r.remote_addr);
  w.Header().Set("X-Version", std::to_string(r.version));
  w.Header().Set("X-Agent", std::string(r.headers.Get("user-agent")));
  w.Write(*body);
}

TEST_F(HttpServerTest, FillsRequestFromTheWire) {
  Start(Echo);
  Client c(port());
  auto r = c.Request("GET", "/a%20b/c%2Fd?x=1%202&y", {{"User-Agent", "probe/1"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("X-Method"), "GET");
  EXPECT_EQ(r->Header("X-Path"), "/a b/c/d");
  EXPECT_EQ(r->Header("X-Raw-Path"), "/a%20b/c%2Fd");
  EXPECT_EQ(r->Header("X-Raw-Query"), "x=1%202&y");
  EXPECT_EQ(r->Header("X-Version"), "11");
  EXPECT_EQ(r->Header("X-Agent"), "probe/1");
  EXPECT_EQ(r->Header("Content-Length"), "0");
  EXPECT_FALSE(r->Header("Date").empty());

  // A line break in a value the handler echoes cannot start a header of its own.
  auto split = c.Request("GET", "/a%0D%0AX-Injected:%201%0A", {});
  ASSERT_TRUE(split) << split.error();
  EXPECT_EQ(split->Header("X-Path"), "/a  X-Injected: 1");
  EXPECT_EQ(split->Header("X-Injected"), "");
}

TEST_F(HttpServerTest, RemoteAddressIsIpAndPort) {
  Start(Echo);
  struct Case {
    std::string host, want_prefix;
  };
  for (const Case& tc : {Case{"127.0.0.1", "127.0.0.1:"}, Case{"::1", "[::1]:"}}) {
    Client c(port(), tc.host);
    if (!c.Connect()) {
      ASSERT_NE(tc.host, "127.0.0.1");
      continue;  // no IPv6 loopback on this machine
    }
    auto r = c.Request("GET", "/");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->Header("X-Remote"), tc.want_prefix + std::to_string(c.local_port()));
  }
}

TEST_F(HttpServerTest, ConnectionPersistence) {
  Start(Echo);
  struct Case {
    std::string request;
    bool stays_open;
    std::string connection_header;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: t\r\n\r\n", true, ""},
      {"GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", false, "close"},
      {"GET / HTTP/1.0\r\n\r\n", false, "close"},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, "keep-alive"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    Client c(port());
    ASSERT_TRUE(c.Send(tc.request));
    auto first = c.ReadResponse();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->Header("Connection"), tc.connection_header);
    auto local = c.local_port();
    if (tc.stays_open) {
      ASSERT_TRUE(c.Send(tc.request));
      auto second = c.ReadResponse();
      ASSERT_TRUE(second) << second.error();
      EXPECT_EQ(second->Header("X-Remote"), "127.0.0.1:" + std::to_string(local));
    } else {
      auto rest = c.ReadUntilClosed();
      ASSERT_TRUE(rest) << rest.error();
      EXPECT_EQ(*rest, "");
    }
  }
}

// Each answer of a connection carries the fields as its handler left them (set, replaced in
// place, dropped) and none of an earlier answer's.
TEST_F(HttpServerTest, AnswersOfOneConnectionCarryOnlyTheirOwnFields) {
  Start([](http::Request& r, http::ResponseWriter& w) {
    auto& h = w.Header();
    if (r.path == "/first") {
      h.Add("X-Only-First", "1");
      h.Add("Set-Cookie", "a=1");
      h.Add("Set-Cookie", "b=2");
      h.Set("X-Kept", "old");
      h.Set("X-Kept", "new");
      h.Del("set-cookie");
      h.Add("Set-Cookie", "c=3");
    } else {
      h.Set("X-Second", "2");
    }
    w.Write(r.path);
  });
  Client c(port());
  auto first = c.Request("GET", "/first", {});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->Header("X-Only-First"), "1");
  EXPECT_EQ(first->Header("X-Kept"), "new");
  EXPECT_EQ(first->Header("Set-Cookie"), "c=3");
  EXPECT_EQ(first->body, "/first");
  for (int i = 0; i < 2; ++i) {
    auto second = c.Request("GET", "/second", {});
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->Header("X-Second"), "2");
    for (const char* name : {"X-Only-First", "X-Kept", "Set-Cookie"}) {
      EXPECT_EQ(second->Header(name), "") << name;
    }
    EXPECT_EQ(second->Header("Content-Length"), "7");
    EXPECT_EQ(second->body, "/second");
  }
}

TEST_F(HttpServerTest, PipelinedRequestsAnsweredInOrder) {
  Start(Echo);
  Client c(port());
  ASSERT_TRUE(c.Send(
      "GET /one HTTP/1.1\r\nHost: t\r\n\r\n"
      "POST /two HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"
      "POST /three HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "HEAD /four HTTP/1.1\r\nHost: t\r\n\r\n"
      "GET /five HTTP/1.1\r\nHost: t\r\n\r\n"));
  struct Want {
    std::string path, body;
    bool head = false;
  };
  for (const Want& want : {Want{"/one", ""}, Want{"/two", "hello"}, Want{"/three", "abc"},
                           Want{"/four", "", true}, Want{"/five", ""}}) {
    auto r = c.ReadResponse(want.head);
    ASSERT_TRUE(r) << want.path << ": " << r.error();
    EXPECT_EQ(r->Header("X-Path"), want.path);
    EXPECT_EQ(r->body, want.body);
  }
}

TEST_F(HttpServerTest, ResponsesWithoutBody) {
  Start([](http::Request& r, http::ResponseWriter& w) {
    if (r.path == "/declared") {
      w.Header().Set("Content-Length", "42");
      return;
    }
    if (r.path == "/204") w.WriteHeader(204);
    if (r.path == "/304") w.WriteHeader(304);
    w.Write("hello world");
  });
  struct Case {
    std::string method, path;
    int status;
    std::string content_length;
    bool has_content_length;
  };
  const Case cases[] = {
      {"HEAD", "/", 200, "11", true},  {"HEAD", "/declared", 200, "42", true},
      {"GET", "/204", 204, "", false}, {"GET", "/304", 304, "", false},
      {"GET", "/", 200, "11", true},
  };
  Client c(port());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    auto r = c.Request(tc.method, tc.path);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->HasHeader("Content-Length"), tc.has_content_length);
    EXPECT_EQ(r->Header("Content-Length"), tc.content_length);
    EXPECT_EQ(r->body, tc.method == "GET" && tc.status == 200 ? "hello world" : "");
    // A stray body would be read as the start of the next response on this connection.
  }
  EXPECT_EQ(c.Request("GET", "/")->body, "hello world");
}

TEST_F(HttpServerTest, StreamedResponses) {
  const std::string big(200 * 1024, 'b');
  Start([&](http::Request& r, http::ResponseWriter& w) {
    if (r.path == "/flush") {
      for (int i = 0; i < 5; ++i) {
        w.Write("part" + std::to_string(i) + ";");
        w.Flush();
      }
    } else if (r.path == "/big") {
      w.Write(big);
    } else if (r.path == "/declared") {
      w.Header().Set("Content-Length", "10");
      w.Write("01234");
      w.Flush();
      w.Write("56789");
    }
  });
  struct Case {
    std::string path, body, transfer_encoding, content_length;
  };
  const Case cases[] = {
      {"/flush", "part0;part1;part2;part3;part4;", "chunked", ""},
      {"/big", big, "chunked", ""},
      {"/declared", "0123456789", "", "10"},
  };
  Client c(port());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto r = c.Request("GET", tc.path);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->Header("Transfer-Encoding"), tc.transfer_encoding);
    EXPECT_EQ(r->Header("Content-Length"), tc.content_length);
    EXPECT_EQ(r->body, tc.body);
  }
  // HEAD of a streamed response has its headers and nothing after them.
  auto head = c.Request("HEAD", "/flush");
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(c.Request("GET", "/declared")->body, "0123456789");
}

// A file written into the answer: sent straight from the file when the length is declared,
// copied into a chunked body otherwise, after what was written before, and never shown as
// complete when the file holds less than promised.
TEST_F(HttpServerTest, FilesGoOutAfterWhatWasWrittenAndNeverLookCompleteWhenShort) {
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = char('a' + (i * 7919) % 26);
  char path[] = "/tmp/http-file-XXXXXX";
  int made = ::mkstemp(path);
  ASSERT_GE(made, 0);
  ASSERT_EQ(::write(made, content.data(), content.size()), ssize_t(content.size()));
  ::close(made);
  std::atomic<int> failed_writes{0};
  Start([&](http::Request& r, http::ResponseWriter& w) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return http::Error(w, "no file", 500);
    // "/short-…" asks for more than the file holds.
    const bool short_file = r.path.starts_with("/short");
    const std::uint64_t asked = content.size() + (short_file ? 100 : 0);
    if (r.path.ends_with("declared")) w.Header().Set("Content-Length", std::to_string(5 + asked));
    w.Write("head-");
    if (!w.WriteFile(fd, asked)) {
      ++failed_writes;
      w.Abort();
    }
    ::close(fd);
  });
  struct Case {
    std::string path, transfer_encoding;
  };
  const Case whole[] = {{"/declared", ""}, {"/chunked", "chunked"}};
  Client c(port());
  for (const auto& tc : whole) {
    SCOPED_TRACE(tc.path);
    auto r = c.Request("GET", tc.path);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->Header("Transfer-Encoding"), tc.transfer_encoding);
    EXPECT_EQ(r->body.size(), content.size() + 5);
    EXPECT_TRUE(r->body == "head-" + content) << "the bytes differ";
  }
  auto head = c.Request("HEAD", "/declared");
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(content.size() + 5));
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(failed_writes.load(), 0);

  for (const std::string short_path : {"/short-declared", "/short-chunked"}) {
    SCOPED_TRACE(short_path);
    Client cut(port());
    ASSERT_TRUE(cut.Send("GET " + short_path + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto raw = cut.ReadUntilClosed();
    ASSERT_TRUE(raw) << raw.error();
    auto body_at = raw->find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    EXPECT_LT(raw->size() - body_at - 4, content.size() + 105) << "the promised length arrived";
    EXPECT_FALSE(raw->ends_with("0\r\n\r\n")) << "the body must not end as complete";
  }
  EXPECT_EQ(failed_writes.load(), 2);
  ::unlink(path);
}

TEST_F(HttpServerTest, FlushSendsBeforeTheHandlerEnds) {
  std::promise<void> seen;
  auto seen_future = seen.get_future();
  Start([&](http::Request&, http::ResponseWriter& w) {
    w.Write("first");
    w.Flush();
    seen_future.wait_for(10s);
    w.Write("second");
  });
  Client c(port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::string got;
  while (got.find("first") == std::string::npos) {
    auto more = c.Receive();
    ASSERT_TRUE(more) << more.error();
    got += *more;
  }
  EXPECT_EQ(got.find("second"), std::string::npos);
  seen.set_value();
  while (!got.ends_with("0\r\n\r\n")) {
    auto more = c.Receive();
    ASSERT_TRUE(more) << more.error();
    got += *more;
  }
  EXPECT_NE(got.find("second"), std::string::npos);
}

TEST_F(HttpServerTest, WriteFailsOnceTheClientIsGone) {
  std::promise<bool> result;
  Start([&](http::Request&, http::ResponseWriter& w) {
    const std::string block(64 * 1024, 'x');
    auto until = std::chrono::steady_clock::now() + 10s;
    bool ok = true;
    while (ok && std::chrono::steady_clock::now() < until) {
      ok = w.Write(block);
      w.Flush();
    }
    result.set_value(ok);
  });
  {
    Client c(port());
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(c.Receive());
  }
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(15s), std::future_status::ready);
  EXPECT_FALSE(f.get());
}

TEST_F(HttpServerTest, ReadsRequestBodies) {
  http::ServerOptions options;
  options.max_body_bytes = 1000;
  options.io_timeout = 300ms;
  Start(Echo, options);
  const std::string at_limit(1000, 'a');
  struct Case {
    std::string name, request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"content-length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\nhello world", 200,
       "hello world"},
      {"chunked",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;ext=1\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\nTrailer: x\r\n\r\n",
       200, "hello world"},
      {"at the limit", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n" + at_limit, 200,
       at_limit},
      {"over the limit",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'a'), 413,
       "body error\n"},
      {"chunked over the limit",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" +
           std::string(2000, 'a') + "\r\n0\r\n\r\n",
       413, "body error\n"},
      {"body stops short", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc", 408,
       "body error\n"},
      {"bad chunk", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
       "body error\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(port());
    ASSERT_TRUE(c.Send(tc.request));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.body);
  }
}

TEST_F(HttpServerTest, UnreadBodyIsSkippedForTheNextRequest) {
  Start([](http::Request& r, http::ResponseWriter& w) { w.Write(r.path); });
  Client c(port());
  ASSERT_TRUE(c.Send("POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 4000\r\n\r\n" +
                     std::string(4000, 'z') + "GET /b HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto a = c.ReadResponse();
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->body, "/a");
  auto b = c.ReadResponse();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->body, "/b");
}

TEST_F(HttpServerTest, ExpectContinue) {
  Start([](http::Request& r, http::ResponseWriter& w) {
    if (r.path == "/reject") return http::Error(w, "too large", 413);
    Echo(r, w);
  });
  const std::string head = "Host: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n";

  // The handler reads the body: "100 Continue" first, then the answer.
  Client c(port());
  ASSERT_TRUE(c.Send("POST /read HTTP/1.1\r\n" + head));
  auto interim = c.ReadResponse();
  ASSERT_TRUE(interim) << interim.error();
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.Send("hello"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");

  // The handler refuses without reading: no "100 Continue", and the connection ends since
  // the body will never come.
  Client d(port());
  ASSERT_TRUE(d.Send("POST /reject HTTP/1.1\r\n" + head));
  auto refused = d.ReadResponse();
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(refused->Header("Connection"), "close");
  auto rest = d.ReadUntilClosed();
  ASSERT_TRUE(rest) << rest.error();
  EXPECT_EQ(*rest, "");
}

// Routes that take their body as it arrives: bounded by the handler, not by max_body_bytes;
// the connection carries on after a body read to its end and ends after one left unread.
TEST_F(HttpServerTest, StreamedBodyRoutesReadAsTheBodyArrives) {
  http::ServerOptions options;
  options.max_body_bytes = 100;
  options.streams_body = [](std::string_view method, std::string_view raw_path) {
    return method == "POST" && raw_path.starts_with("/upload");
  };
  Start(
      [](http::Request& r, http::ResponseWriter& w) {
        if (r.path == "/upload/refuse") return http::Error(w, "no", 403);
        std::size_t total = 0, reads = 0;
        char buf[4096];
        for (;;) {
          auto got = r.body->Read(buf, sizeof buf);
          if (!got) return http::Error(w, "body error", 400);
          if (*got == 0) break;
          total += *got;
          ++reads;
        }
        w.Write(std::to_string(total) + " in " + (reads > 1 ? "pieces" : "one"));
      },
      options);
  const std::string big(300000, 'b');
  Client c(port());
  ASSERT_TRUE(c.Send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 300000\r\n\r\n"));
  ASSERT_TRUE(c.Send(big));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "300000 in pieces");
  EXPECT_NE(r->Header("Connection"), "close");
  // The same size elsewhere is over the bound of bodies the loop reads.
  auto other = c.Request("POST", "/json", {}, big);
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(other->status, 400);

  // Asked for "100 Continue", the client gets it once the handler reads; an early answer
  // gets none and ends the connection.
  Client d(port());
  ASSERT_TRUE(
      d.Send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n"
             "Expect: 100-continue\r\n\r\n"));
  auto interim = d.ReadResponse();
  ASSERT_TRUE(interim) << interim.error();
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(d.Send("hello"));
  auto done = d.ReadResponse();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->body, "5 in one");
  Client e(port());
  ASSERT_TRUE(e.Send("POST /upload/refuse HTTP/1.1\r\nHost: t\r\nContent-Length: 300000\r\n\r\n" +
                     big.substr(0, 1000)));
  auto refused = e.ReadResponse();
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->Header("Connection"), "close");
}

// An answer whose body cannot be completed: a 500 when nothing went out yet, otherwise the
// connection ends inside the body, so the client never takes the part for the whole.
TEST_F(HttpServerTest, AbortedAnswersNeverLookComplete) {
  Start([](http::Request& r, http::ResponseWriter& w) {
    w.Header().Set("Content-Type", "application/octet-stream");
    if (r.path == "/late") w.Write(std::string(200000, 'x'));
    if (r.path == "/early") w.Write("a little");
    w.Abort();
  });
  Client early(port());
  auto r = early.Request("GET", "/early");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->Header("Connection"), "close");

  Client late(port());
  ASSERT_TRUE(late.Send("GET /late HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto raw = late.ReadUntilClosed();
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_NE(raw->find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_FALSE(raw->ends_with("0\r\n\r\n")) << "the body must not end as complete";
}

TEST_F(HttpServerTest, RejectsBadRequests) {
  http::ServerOptions options;
  options.max_header_bytes = 4096;
  Start(Echo, options);
  struct Case {
    std::string name, request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"header too large",
       "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(8000, 'x') + "\r\n\r\n", 431,
       "431 Request Header Fields Too Large"},
      {"field without colon", "GET / HTTP/1.1\r\nHost: t\r\nBroken\r\n\r\n", 400,
       "400 Bad Request"},
      {"bad content length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n", 400,
       "400 Bad Request"},
      {"bad request line", "GET\r\n\r\n", 400, "400 Bad Request"},
      {"bad version", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", 400, "400 Bad Request"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(port());
    ASSERT_TRUE(c.Send(tc.request));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.body);
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    auto rest = c.ReadUntilClosed();
    ASSERT_TRUE(rest) << rest.error();
  }
}

TEST_F(HttpServerTest, TimeOutsCloseConnections) {
  http::ServerOptions options;
  options.header_timeout = 200ms;
  options.idle_timeout = 400ms;
  Start(Echo, options);
  struct Case {
    std::string name, sent;
  };
  const Case cases[] = {
      {"silent from the start", ""},
      {"header never finished", "GET / HTTP/1.1\r\nHost: t\r\n"},
      {"idle after a request", "GET / HTTP/1.1\r\nHost: t\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(port(), "127.0.0.1", 5s);
    ASSERT_TRUE(c.Connect());
    ASSERT_TRUE(c.Send(tc.sent));
    auto rest = c.ReadUntilClosed();
    ASSERT_TRUE(rest) << rest.error();
    // A finished request gets its answer; an unfinished one gets nothing.
    EXPECT_EQ(rest->starts_with("HTTP/1.1 200"), tc.sent.ends_with("\r\n\r\n")) << *rest;
  }
}

TEST_F(HttpServerTest, KeepAliveWaitIsNotBoundByTheHeaderTimeOut) {
  http::ServerOptions options;
  options.header_timeout = 100ms;
  Start(Echo, options);
  Client c(port());
  ASSERT_TRUE(c.Request("GET", "/"));
  auto local = c.local_port();
  std::this_thread::sleep_for(400ms);
  auto r = c.Request("GET", "/");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Header("X-Remote"), "127.0.0.1:" + std::to_string(local));
}

TEST_F(HttpServerTest, HandlerExceptionGives500AndCloses) {
  std::mutex mu;
  std::vector<std::string> lines;
  core::log::SetSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  Start([](http::Request& r, http::ResponseWriter& w) {
    w.Header().Set("Content-Type", "application/json");
    w.Write("{\"partial\":");
    if (r.path == "/throw") throw std::runtime_error("boom");
  });
  Client c(port());
  ASSERT_TRUE(c.Send("GET /throw HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = c.ReadResponse();
  core::log::SetSink(nullptr);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->body.find("partial"), std::string::npos);
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(c.ReadUntilClosed());
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("http: handler failed"), std::string::npos);
  EXPECT_NE(lines[0].find("boom"), std::string::npos);
}

TEST_F(HttpServerTest, ManyIdleConnectionsCostNoThread) {
  http::ServerOptions options;
  options.threads = 2;
  Start(Echo, options);
  std::vector<Client> idle;
  for (int i = 0; i < 500; ++i) {
    idle.emplace_back(port());
    ASSERT_TRUE(idle.back().Connect());
  }
  Client busy(port());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(busy.Request("GET", "/"));
  for (auto& c : idle) {
    auto local = c.local_port();
    auto r = c.Request("GET", "/");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->Header("X-Remote"), "127.0.0.1:" + std::to_string(local));
  }
}

TEST_F(HttpServerTest, BlockedHandlersDoNotStopOthers) {
  std::mutex mu;
  std::condition_variable cv;
  int blocked = 0;
  bool release = false;
  http::ServerOptions options;
  options.threads = 3;
  Start(
      [&](http::Request& r, http::ResponseWriter& w) {
        if (r.path == "/block") {
          std::unique_lock lock(mu);
          ++blocked;
          cv.notify_all();
          cv.wait_for(lock, 10s, [&] { return release; });
        }
        w.Write(r.path);
      },
      options);
  auto slow1 = std::async(std::launch::async, [&] { return test::Fetch(port(), "GET", "/block"); });
  auto slow2 = std::async(std::launch::async, [&] { return test::Fetch(port(), "GET", "/block"); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return blocked == 2; }));
  }
  auto fast = test::Fetch(port(), "GET", "/fast");
  bool fast_done_while_blocked;
  {
    std::lock_guard lock(mu);
    fast_done_while_blocked = !release;
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(fast) << fast.error();
  EXPECT_EQ(fast->body, "/fast");
  EXPECT_TRUE(fast_done_while_blocked);
  for (auto* f : {&slow1, &slow2}) {
    auto r = f->get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, "/block");
  }
}

// Spare threads join loops whose threads are held up in handlers and leave again; every
// loop must go on serving with whichever threads stay.
TEST_F(HttpServerTest, LoopsServeOnAfterSpareThreadsLeave) {
  http::ServerOptions options;
  options.threads = 2;
  std::atomic<int> calls{0};
  Start(
      [&](http::Request& r, http::ResponseWriter& w) {
        if (r.path == "/slow")
          std::this_thread::sleep_for(std::chrono::milliseconds(3 + calls++ % 10));
        w.Write(r.path);
      },
      options);
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  std::vector<std::future<std::string>> clients;
  for (int i = 0; i < 12; ++i) {
    clients.push_back(std::async(std::launch::async, [&]() -> std::string {
      test::Client c(port(), "127.0.0.1", 2s);
      while (std::chrono::steady_clock::now() < until) {
        auto r = c.Request("GET", "/slow");
        if (!r) return r.error();
      }
      return "";
    }));
  }
  for (auto& f : clients) EXPECT_EQ(f.get(), "");
  for (int i = 0; i < 20; ++i) {
    test::Client after(port(), "127.0.0.1", 2s);
    auto r = after.Request("GET", "/after");
    ASSERT_TRUE(r) << "connection " << i << " after the load: " << r.error();
  }
}

TEST(HttpServer, ListenReportsPortInUse) {
  http::ServerOptions options;
  options.port = "0";
  auto first = http::Server::Listen(options, Echo);
  ASSERT_TRUE(first) << first.error().message();
  options.port = std::to_string((*first)->port());
  auto second = http::Server::Listen(options, Echo);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "listen tcp :" + options.port + ": address already in use");

  options.port = "http-ish";
  auto bad = http::Server::Listen(options, Echo);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "listen tcp :http-ish: invalid port");
}

TEST(HttpServer, StopEndsServe) {
  http::ServerOptions options;
  options.port = "0";
  options.address = "127.0.0.1";
  auto s = http::Server::Listen(options, Echo);
  ASSERT_TRUE(s) << s.error().message();
  auto served = std::async(std::launch::async, [&] { return (*s)->Serve(); });
  ASSERT_TRUE(test::Fetch((*s)->port(), "GET", "/"));
  (*s)->Stop();
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(served.get());
  EXPECT_FALSE(test::Fetch((*s)->port(), "GET", "/"));
}

}  // namespace

namespace {

// A request that arrives while the previous one on the connection is still being handled.
TEST_F(HttpServerTest, RequestSentDuringTheHandlerIsAnswered) {
  Start([](http::Request& r, http::ResponseWriter& w) {
    if (r.path == "/slow") std::this_thread::sleep_for(200ms);
    w.Write(r.path);
  });
  Client c(port(), "127.0.0.1", 3s);
  ASSERT_TRUE(c.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(c.Send("GET /next HTTP/1.1\r\nHost: t\r\n\r\n"));
  for (std::string want : {"/slow", "/next"}) {
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << want << ": " << r.error();
    EXPECT_EQ(r->body, want);
  }
}

}  // namespace

namespace {

// Bodies on their way are read by the event loop: they hold no handler slot, each has one
// deadline in all however it trickles in, and one larger than the bound is answered without
// waiting for it.
TEST_F(HttpServerTest, BodiesOnTheirWayHoldNoHandler) {
  http::ServerOptions options;
  options.threads = 2;
  options.max_body_bytes = 1000;
  options.io_timeout = 1s;
  Start(Echo, options);
  const std::string head = "POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n";
  std::vector<Client> slow;
  for (int i = 0; i < 20; ++i) {
    slow.emplace_back(port(), "127.0.0.1", 4s);
    ASSERT_TRUE(slow.back().Send(head + "ab"));
  }
  auto fast = test::Fetch(port(), "GET", "/fast");
  ASSERT_TRUE(fast) << fast.error();
  EXPECT_EQ(fast->status, 200);

  ASSERT_TRUE(slow[0].Send(std::string(98, 'c')));
  auto finished = slow[0].ReadResponse();
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(finished->body, "ab" + std::string(98, 'c'));

  // A byte every 100 ms would renew a deadline per read for ever.
  std::atomic<bool> answered{false};
  std::thread trickle([&] {
    for (int i = 0; i < 60 && !answered; ++i) {
      if (!slow[1].Send("x")) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  auto late = slow[1].ReadResponse();
  answered = true;
  trickle.join();
  ASSERT_TRUE(late) << late.error();
  EXPECT_EQ(late->status, 408);
  EXPECT_EQ(late->Header("Connection"), "close");

  Client large(port());
  ASSERT_TRUE(large.Send("POST /large HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\n\r\n"));
  auto refused = large.ReadResponse();
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(refused->Header("Connection"), "close");
  auto rest = large.ReadUntilClosed();
  ASSERT_TRUE(rest) << rest.error();
  EXPECT_EQ(*rest, "");
}

// Framing the server cannot be sure of ends the connection after one 400, so that a body
// is never read as a request of its own; the server's own answers carry answer_headers.
TEST_F(HttpServerTest, UncertainFramingIsRefusedAndEndsTheConnection) {
  http::ServerOptions options;
  options.answer_headers.Add("X-Frame-Options", "DENY");
  Start(Echo, options);
  const std::string inner = "GET /inner HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string length = "Content-Length: " + std::to_string(inner.size()) + "\r\n";
  struct Case {
    std::string name, head;
  };
  const Case cases[] = {
      {"xchunked", "Host: t\r\nTransfer-Encoding: xchunked\r\n"},
      {"chunked then identity", "Host: t\r\nTransfer-Encoding: chunked, identity\r\n"},
      {"identity", "Host: t\r\nTransfer-Encoding: identity\r\n"},
      {"gzip", "Host: t\r\nTransfer-Encoding: gzip\r\n"},
      {"gzip, then chunked in a second field",
       "Host: t\r\nTransfer-Encoding: gzip\r\n"
       "Transfer-Encoding: chunked\r\n"},
      {"no host", length},
      {"two hosts", "Host: a\r\nHost: b\r\n" + length},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(port());
    ASSERT_TRUE(c.Send("POST /outer HTTP/1.1\r\n" + tc.head + "\r\n" + inner));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->Header("X-Frame-Options"), "DENY");
    auto rest = c.ReadUntilClosed();
    ASSERT_TRUE(rest) << rest.error();
    EXPECT_EQ(*rest, "");
  }
  // Chunked as the final coding, and HTTP/1.0 without a host, are fine.
  Client c(port());
  ASSERT_TRUE(
      c.Send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
             "2\r\nok\r\n0\r\n\r\nGET /old HTTP/1.0\r\n\r\n"));
  auto ok = c.ReadResponse();
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->body, "ok");
  auto old = c.ReadResponse();
  ASSERT_TRUE(old) << old.error();
  EXPECT_EQ(old->Header("X-Path"), "/old");
}

// Unfinished headers of every connection share one budget; beyond it they are refused, and
// what a connection held is given back when it ends.
TEST_F(HttpServerTest, HeaderBudgetIsSharedAndGivenBack) {
  http::ServerOptions options;
  options.max_header_bytes = 64 * 1024;
  options.header_budget_bytes = 128 * 1024;
  Start(Echo, options);
  const std::string unfinished =
      "GET / HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(40 * 1024, 'a');
  std::vector<Client> holders;
  int refused = 0;
  for (int i = 0; i < 10; ++i) {
    holders.emplace_back(port(), "127.0.0.1", 2s);
    ASSERT_TRUE(holders.back().Send(unfinished));
  }
  for (auto& h : holders) {
    auto r = h.ReadResponse();
    if (r && r->status == 431) ++refused;
  }
  EXPECT_GE(refused, 5);
  EXPECT_LT(refused, 10);
  ASSERT_TRUE(test::Fetch(port(), "GET", "/"));

  holders.clear();
  // Every holder gone, a header of the same size fits again.
  std::expected<HttpResponse, std::string> r;
  for (int i = 0; i < 50; ++i) {
    r = test::Fetch(port(), "GET", "/", {{"X-Pad", std::string(40 * 1024, 'a')}});
    if (r && r->status == 200) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
}

// The handler's CurrentCancel() stops when its client leaves and when its deadline passes.
TEST(HttpServer, HandlersSeeTheirRequestStop) {
  struct Case {
    std::string name;
    std::chrono::milliseconds request_timeout;
    bool client_leaves;
  };
  const Case cases[] = {
      {"client leaves", 60s, true},
      {"deadline passes", 300ms, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::promise<bool> seen;
    http::ServerOptions options;
    options.port = "0";
    options.address = "127.0.0.1";
    options.threads = 2;
    options.request_timeout = tc.request_timeout;
    auto s = http::Server::Listen(options, [&](http::Request& r, http::ResponseWriter& w) {
      const core::Cancel& cancel = core::CurrentCancel();
      bool ours = &cancel == &r.ctx.cancel;
      auto until = std::chrono::steady_clock::now() + 10s;
      while (!cancel.stop.stop_requested() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
      }
      seen.set_value(ours && cancel.stop.stop_requested());
      w.Write("stopped");
    });
    ASSERT_TRUE(s) << s.error().message();
    auto served = std::async(std::launch::async, [&] { return (*s)->Serve(); });
    Client c((*s)->port(), "127.0.0.1", 15s);
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
    if (tc.client_leaves) {
      std::this_thread::sleep_for(50ms);
      c.Close();
    }
    EXPECT_TRUE(seen.get_future().get());
    if (!tc.client_leaves) {
      auto r = c.ReadResponse();
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->body, "stopped");
    }
    (*s)->Stop();
    EXPECT_TRUE(served.get());
  }
}

// Shutdown refuses new connections and closes idle ones at once, lets a request in its
// handler finish, and stops a handler still running at the end of the grace.
TEST(HttpServer, ShutdownLetsRequestsInFlightFinish) {
  std::mutex mu;
  std::condition_variable cv;
  int blocked = 0;
  bool release = false;
  http::ServerOptions options;
  options.port = "0";
  options.address = "127.0.0.1";
  options.threads = 2;
  auto s = http::Server::Listen(options, [&](http::Request& r, http::ResponseWriter& w) {
    if (r.path == "/block") {
      std::unique_lock lock(mu);
      ++blocked;
      cv.notify_all();
      cv.wait_for(lock, 10s, [&] { return release; });
    }
    w.Write(r.path);
  });
  ASSERT_TRUE(s) << s.error().message();
  auto& server = **s;
  auto served = std::async(std::launch::async, [&] { return server.Serve(); });
  Client idle(server.port(), "127.0.0.1", 5s);
  ASSERT_TRUE(idle.Request("GET", "/"));
  auto in_flight = std::async(std::launch::async, [&] {
    Client c(server.port(), "127.0.0.1", 15s);
    return c.Request("GET", "/block");
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return blocked == 1; }));
  }
  auto shutdown = std::async(std::launch::async, [&] { server.Shutdown(20s); });

  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    Client probe(server.port());
    refused = !probe.Connect();
    if (!refused) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(refused);
  auto rest = idle.ReadUntilClosed();
  ASSERT_TRUE(rest) << rest.error();
  EXPECT_EQ(*rest, "");
  EXPECT_EQ(shutdown.wait_for(0s), std::future_status::timeout);

  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  auto r = in_flight.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "/block");
  EXPECT_EQ(r->Header("Connection"), "close");
  ASSERT_EQ(shutdown.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(served.get());
}

TEST(HttpServer, ShutdownStopsHandlersThatOutlastTheGrace) {
  http::ServerOptions options;
  options.port = "0";
  options.address = "127.0.0.1";
  std::promise<void> entered;
  auto s = http::Server::Listen(options, [&](http::Request&, http::ResponseWriter& w) {
    entered.set_value();
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!core::CurrentCancel().stop.stop_requested() &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    w.Write(core::CurrentCancel().stop.stop_requested() ? "stopped" : "not stopped");
  });
  ASSERT_TRUE(s) << s.error().message();
  auto& server = **s;
  auto served = std::async(std::launch::async, [&] { return server.Serve(); });
  auto in_flight = std::async(std::launch::async, [&] {
    Client c(server.port(), "127.0.0.1", 30s);
    return c.Request("GET", "/");
  });
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  server.Shutdown(300ms);
  auto r = in_flight.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "stopped");
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(served.get());
}

}  // namespace

namespace {

// A raw connection from `from` (a loopback address) with a receive buffer of rcvbuf bytes
// (0: the default), for clients that read slowly or not at all; -1 on failure.
int RawConnect(std::uint16_t port, const char* from = "127.0.0.1", int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // Before connecting, so that the window the server sees is small from the start.
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the server closes (or resets) the connection; nullopt after `within`.
std::optional<std::string> ReadUntilClosed(int fd, std::chrono::milliseconds within) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + within;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

struct Fds {
  std::vector<int> fds;
  ~Fds() {
    for (int fd : fds) ::close(fd);
  }
};

// Clients that send requests and never read their answers hold no handler: the answer
// goes to the event loop, the connection's next requests wait for it, and a connection
// whose client does not take its answer within the I/O time-out is closed.
TEST_F(HttpServerTest, SlowReadersHoldNoHandler) {
  constexpr int kReaders = 32;  // far more than handler slots
  constexpr int kPipelined = 10;
  const std::string big(1u << 20, 'b');
  http::ServerOptions options;
  options.threads = 4;
  options.loops = 2;
  options.io_timeout = 1s;
  options.body_min_rate = std::size_t{1} << 40;  // no extra time for a large answer
  std::atomic<int> served_big{0};
  Start(
      [&](http::Request& r, http::ResponseWriter& w) {
        if (r.path == "/big") {
          ++served_big;
          w.Write(big);
          return;
        }
        w.Write("fast");
      },
      options);
  std::string requests;
  for (int i = 0; i < kPipelined; ++i) requests += "GET /big HTTP/1.1\r\nHost: t\r\n\r\n";
  Fds readers;
  for (int i = 0; i < kReaders; ++i) {
    int fd = RawConnect(port(), "127.0.0.1", 1024);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    readers.fds.push_back(fd);
    ASSERT_TRUE(test::SendAll(fd, requests));
  }
  const auto start = std::chrono::steady_clock::now();
  while (served_big < kReaders && std::chrono::steady_clock::now() - start < 5s) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(served_big, kReaders);
  for (int i = 0; i < 10; ++i) {
    test::Client c(port(), "127.0.0.1", 500ms);
    auto r = c.Request("GET", "/fast");
    ASSERT_TRUE(r) << "request " << i << " beside the slow readers: " << r.error();
    EXPECT_EQ(r->body, "fast");
  }
  // Past the time-out each slow reader finds its connection closed, short of its answers:
  // the socket's buffer and the connection's share took a few, and the rest never started.
  std::this_thread::sleep_for(1500ms);
  for (int fd : readers.fds) {
    auto got = ReadUntilClosed(fd, 2s);
    ASSERT_TRUE(got) << "still open";
    EXPECT_LT(got->size(), kPipelined * big.size());
  }
  EXPECT_LT(served_big, kReaders * kPipelined);
}

// Bodies on their way are charged with the bytes that arrived, not with the length they
// declared, each client address holds at most its share, and requests refused before
// their body are answered at once without it.
TEST_F(HttpServerTest, BodiesOnTheirWayHoldWhatArrived) {
  http::ServerOptions options;
  options.max_body_bytes = 4u << 20;
  options.body_budget_bytes = 2u << 20;
  options.body_bytes_per_client = 600 * 1024;
  options.io_timeout = 5s;
  options.refused_unread = [](std::string_view, std::string_view path, std::string_view auth) {
    return path == "/refused" && auth != "ok";
  };
  Start(Echo, options);
  auto head = [](std::string_view path, std::size_t length) {
    return fmt::format(
        "POST {} HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: {}\r\n\r\n", path,
        length);
  };
  // A piece now and the rest later, so that the body waits on the loop in between.
  auto in_two_pieces = [&](const char* from, std::size_t size) -> std::string {
    int fd = RawConnect(port(), from);
    if (fd < 0) return "connect failed";
    Fds owner{{fd}};
    const std::string body(size, 'x');
    if (!test::SendAll(fd, head("/echo", size) + body.substr(0, size / 2))) return "send failed";
    std::this_thread::sleep_for(50ms);
    if (!test::SendAll(fd, body.substr(size / 2))) return "send failed";
    auto got = ReadUntilClosed(fd, 3s);  // the answer, then the idle close does not come
    return got ? got->substr(0, 12) : std::string("no close");
  };

  // Thirty connections declare 4 MiB (30 times the budget) and send one byte.
  Fds stalled;
  for (int i = 0; i < 30; ++i) {
    int fd = RawConnect(port(), "127.0.0.3");
    ASSERT_GE(fd, 0);
    stalled.fds.push_back(fd);
    ASSERT_TRUE(test::SendAll(fd, head("/echo", 4u << 20) + "x"));
  }
  std::this_thread::sleep_for(100ms);
  {
    test::Client c(port(), "127.0.0.1", 3s);
    const std::string body(200 * 1024, 'y');
    auto r = c.Request("POST", "/echo", {{"Connection", "close"}}, body);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), body.size());
  }

  // One address holding its share of unfinished bodies is refused more; another is not.
  Fds holders;
  for (int i = 0; i < 2; ++i) {
    int fd = RawConnect(port(), "127.0.0.4");
    ASSERT_GE(fd, 0);
    holders.fds.push_back(fd);
    ASSERT_TRUE(test::SendAll(fd, head("/echo", 1u << 20) + std::string(250 * 1024, 'h')));
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(in_two_pieces("127.0.0.4", 300 * 1024), "HTTP/1.1 503");
  EXPECT_EQ(in_two_pieces("127.0.0.5", 300 * 1024), "HTTP/1.1 200");

  // Refused unread: answered before the body comes, and the connection ends.
  int fd = RawConnect(port());
  ASSERT_GE(fd, 0);
  Fds owner{{fd}};
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::SendAll(fd, head("/refused", 1u << 20) + "x"));
  auto got = ReadUntilClosed(fd, 2s);
  ASSERT_TRUE(got) << "not closed";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(got->substr(0, 12), "HTTP/1.1 400");  // Echo found no body to read
  EXPECT_NE(got->find("Connection: close"), std::string::npos);
}

}  // namespace
