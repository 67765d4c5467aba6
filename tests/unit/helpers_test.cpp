#include "handlers/helpers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "support/piece_body.hpp"

namespace {

using StringBody = testsupport::PieceBody;

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ValidateStringLength, CountsCodePoints) {
  EXPECT_EQ(handlers::ValidateStringLength("title", Repeat("ä", 500), 500), "");
  EXPECT_EQ(handlers::ValidateStringLength("title", Repeat("ä", 501), 500),
            "title exceeds maximum length");
  EXPECT_EQ(handlers::ValidateStringLength("name", Repeat("a", 3), 2),
            "name exceeds maximum length");
  EXPECT_EQ(handlers::ValidateStringLength("name", "", 0), "");
}

TEST(ClampPagination, Table) {
  struct Case {
    int limit, offset, want_limit, want_offset;
  } cases[] = {{0, 0, 20, 0},    {-3, 5, 20, 5},   {1, 0, 1, 0},
               {100, 0, 100, 0}, {101, 0, 100, 0}, {1000, -5, 100, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(handlers::ClampPagination(c.limit, c.offset),
              std::make_pair(c.want_limit, c.want_offset))
        << c.limit << "," << c.offset;
  }
}

TEST(QueryInt, Table) {
  struct Case {
    std::string query;
    int want;
  } cases[] = {{"", 0},
               {"limit=15", 15},
               {"limit=abc", 0},
               {"limit=-5", -5},
               {"limit=%2B7", 7},
               {"limit=+7", 0},
               {"limit=%2B-7", 0},
               {"limit=1.5", 0},
               {"limit=99999999999", 0},
               {"limit=3&limit=9", 3},
               {"other=1", 0}};
  for (const auto& c : cases) {
    http::Request r;
    r.raw_query = c.query;
    EXPECT_EQ(handlers::QueryInt(r, "limit"), c.want) << c.query;
  }
}

// Paging reads 64-bit integers, PostgreSQL's range for LIMIT and OFFSET; beyond it a value is
// unparsable like any other text.
TEST(QueryInt, SixtyFourBit) {
  struct Case {
    std::string query;
    std::int64_t want;
  } cases[] = {{"offset=2147483648", 2147483648},
               {"offset=99999999999", 99999999999},
               {"offset=9223372036854775807", std::numeric_limits<std::int64_t>::max()},
               {"offset=-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
               {"offset=9223372036854775808", 0},
               {"offset=18446744073709551617", 0},
               {"offset=%2B4294967296", 4294967296},
               {"offset=0x10", 0},
               {"offset=1e3", 0},
               {"offset=12%00", 0}};
  for (const auto& c : cases) {
    http::Request r;
    r.raw_query = c.query;
    EXPECT_EQ(handlers::QueryInt<std::int64_t>(r, "offset"), c.want) << c.query;
  }
  auto [limit, offset] = handlers::ClampPagination<std::int64_t>(2147483648, 2147483648);
  EXPECT_EQ(limit, 100);
  EXPECT_EQ(offset, 2147483648);
}

TEST(RejectMalformedQuery, Table) {
  struct Case {
    std::string query;
    int status;  // 0: let through
    std::string error;
  } cases[] = {
      {"", 0, ""},
      {"search=M%C3%BCller&status=open", 0, ""},
      {"search=%E2%82%AC+%F0%9F%98%80", 0, ""},
      {"entity_type=x%00junk", 400, "invalid entity_type"},
      {"search=%ff", 400, "invalid search"},
      {"type=%C0%AF", 400, "invalid type"},         // overlong "/"
      {"status=%ED%A0%80", 400, "invalid status"},  // a surrogate
      {"status=open&type=%E2%82", 400, "invalid type"},
      {"x%00=1", 400, "invalid query parameter"},
      {"%ff", 400, "invalid query parameter"},
      {"a=%00;b", 0, ""},  // a pair with a semicolon is never read
      {"a=%0", 0, ""},     // an incomplete escape stays as it is
  };
  for (const auto& c : cases) {
    http::Request r;
    r.raw_query = c.query;
    http::Recorder w;
    EXPECT_EQ(handlers::RejectMalformedQuery(r, w), c.status != 0) << c.query;
    if (c.status == 0) continue;
    EXPECT_EQ(w.status, c.status) << c.query;
    EXPECT_EQ(w.body, R"({"error":")" + c.error + "\"}\n") << c.query;
  }
}

TEST(ParsePathUUID, AcceptedForms) {
  struct Case {
    std::string segment;
    bool ok;
  } cases[] = {
      {"7b0c1f0e-6a55-4f4e-9d7a-3c2b1a0f9e8d", true},
      {"7B0C1F0E-6A55-4F4E-9D7A-3C2B1A0F9E8D", true},
      {"{7b0c1f0e-6a55-4f4e-9d7a-3c2b1a0f9e8d}", true},
      {"urn:uuid:7b0c1f0e-6a55-4f4e-9d7a-3c2b1a0f9e8d", true},
      {"7b0c1f0e6a554f4e9d7a3c2b1a0f9e8d", true},
      {"7b0c1f0e-6a55-4f4e-9d7a-3c2b1a0f9e8", false},
      {"", false},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.path_params = {{"id", c.segment}};
    auto id = handlers::ParsePathUUID(r, "id");
    EXPECT_EQ(id.has_value(), c.ok) << c.segment;
    if (id) {
      EXPECT_EQ(id->ToString(), "7b0c1f0e-6a55-4f4e-9d7a-3c2b1a0f9e8d");
    }
  }
}

struct Input {
  std::string title;
  int count = 0;
  static constexpr auto Fields() {
    using T = Input;
    return std::tuple{TARVO_FIELD(title), TARVO_FIELD(count)};
  }
};

TEST(DecodeBody, Table) {
  struct Case {
    std::string body;
    std::size_t limit;
    bool ok;
    std::string title;
  } cases[] = {
      {R"({"title":"a","count":2})", 1024, true, "a"},
      {R"({"TITLE":"b"})", 1024, true, "b"},
      {R"({"title":"c","extra":[1]})", 1024, true, "c"},
      {R"({"title":"d"} {"title":"e"})", 1024, true, "d"},
      {"null", 1024, true, ""},
      {"", 1024, false, ""},
      {R"({"title":"x",})", 1024, false, ""},
      {R"({"count":"2"})", 1024, false, ""},
      {R"({"count":2.5})", 1024, false, ""},
      {R"({"title":")" + std::string(200, 'x') + "\"}", 64, false, ""},
  };
  for (const auto& c : cases) {
    StringBody body(c.body);
    http::Request r;
    r.body = &body;
    r.max_body_bytes = c.limit;
    Input in;
    EXPECT_EQ(handlers::DecodeBody(r, in), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(in.title, c.title) << c.body;
    }
  }
}

TEST(WriteJSON, ShapeAndEscapes) {
  http::Recorder w;
  handlers::WriteJSON(w, 201, core::json::Object{{"b", "<a&b>"}, {"a", 1}});
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.sent_headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{\"a\":1,\"b\":\"\\u003ca\\u0026b\\u003e\"}\n");

  http::Recorder e;
  handlers::WriteError(e, 400, "invalid case ID");
  EXPECT_EQ(e.body, "{\"error\":\"invalid case ID\"}\n");

  http::Recorder nan;
  handlers::WriteJSON(nan, 200, core::json::Object{{"x", std::nan("")}});
  EXPECT_EQ(nan.status, 200);
  EXPECT_EQ(nan.body, "");
}

// The answer to a failed call: the handler's texts for what it expects, and a 5xx of the kind
// (never its cause) for what it does not.
TEST(WriteFailure, StatusFromKindAndTextFromHandler) {
  using core::ErrorKind;
  const handlers::Failure fetch{.text = "failed to fetch", .not_found = "thing not found"};
  const handlers::Failure fixed{.text = "unknown type", .status = 400};
  struct Case {
    ErrorKind kind;
    handlers::Failure f;
    int status;
    std::string_view error;
  };
  const Case cases[] = {
      {ErrorKind::kNotFound, fetch, 404, "thing not found"},
      {ErrorKind::kDatabase, fetch, 500, "failed to fetch"},
      {ErrorKind::kTimeout, fetch, 504, "failed to fetch"},
      {ErrorKind::kUnavailable, {}, 503, "internal error"},
      // A kind the handler has no answer for is the server's fault, not the client's.
      {ErrorKind::kConflict, {}, 500, "internal error"},
      {ErrorKind::kNotFound, {}, 500, "internal error"},
      {ErrorKind::kNotFound, fixed, 400, "unknown type"},
      {ErrorKind::kDatabase, fixed, 400, "unknown type"},
  };
  for (const auto& c : cases) {
    http::Recorder w;
    handlers::WriteFailure(w, core::Error(c.kind, "secret cause"), c.f);
    EXPECT_EQ(w.status, c.status) << c.error;
    EXPECT_EQ(w.body, "{\"error\":\"" + std::string(c.error) + "\"}\n");
  }

  // A row the request referred to that does not exist is named, whatever the handler's
  // texts; other refusals, also a raw foreign-key error, keep the handler's answer.
  const struct {
    core::Error err;
    int status;
    std::string_view error;
  } refs[] = {
      {core::Error(ErrorKind::kInvalid, "case not found", "23503"), 400, "case not found"},
      {core::Error(ErrorKind::kInvalid, "parameter $2 holds a NUL byte"), 500, "failed to fetch"},
      {core::Error(ErrorKind::kDatabase, "violates foreign key constraint", "23503"), 500,
       "failed to fetch"},
  };
  for (const auto& r : refs) {
    http::Recorder w;
    handlers::WriteFailure(w, r.err, fetch);
    EXPECT_EQ(w.status, r.status) << r.err.message();
    EXPECT_EQ(w.body, "{\"error\":\"" + std::string(r.error) + "\"}\n");
  }
}

}  // namespace
