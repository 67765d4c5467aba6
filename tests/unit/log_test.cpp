// Request ids: which client ids are kept, and the log lines that name their request.
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/json.hpp"

namespace {

// Collects the lines logged while it lives.
struct CapturedLines {
  std::vector<std::string> lines;
  CapturedLines() {
    core::log::SetSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~CapturedLines() { core::log::SetSink(nullptr); }
};

// The member of a JSON line as text ("null" for null); "<absent>" when the line has none,
// and a failure when a key comes twice.
std::string Member(const std::string& line, std::string_view key) {
  auto node = core::json::Parse(line);
  EXPECT_TRUE(node.has_value()) << line;
  if (!node) return {};
  std::string out = "<absent>";
  int seen = 0;
  for (const auto& [k, v] : node->members) {
    if (k != key) continue;
    ++seen;
    out = v.kind == core::json::Node::Kind::kString ? v.text : std::string(v.raw);
  }
  EXPECT_LE(seen, 1) << key << " twice in " << line;
  return out;
}

TEST(RequestId, ClientIdsAreKeptOnlyWhenSane) {
  struct Case {
    std::string id;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"3f1c2a9e-5d1b-4c1e-9a77-2b6c1d0e8f00", true},
      {"req_42.retry:1", true},
      {"YWJj+ZGVm/Zw==", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"two words", false},
      {"quote\"", false},
      {"line\r\nX-Injected: 1", false},
      {"caf\xC3\xA9", false},
      {"semi;colon", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::IsSaneRequestId(c.id), c.kept) << c.id;
    std::string given = core::RequestIdFrom(c.id);
    if (c.kept) {
      EXPECT_EQ(given, c.id);
    } else {
      EXPECT_TRUE(core::ParseUUID(given).has_value()) << given;
    }
  }
  EXPECT_NE(core::RequestIdFrom(""), core::RequestIdFrom("")) << "a new id each time";
}

// Every line written while a request is current names it, with the tenant and user as they
// are known at that moment; a line's own attribute of the same name wins, and lines outside
// a request name none.
TEST(RequestId, LogLinesNameTheCurrentRequest) {
  CapturedLines captured;
  core::RequestContext ctx;
  ctx.request_id = "req-1";
  const auto tenant = core::Uuid::NewV4();
  const auto user = core::Uuid::NewV4();
  core::log::Info("outside");
  {
    core::ScopedRequest scoped(ctx);
    core::log::Info("before the gates");
    ctx.user_id = user;
    ctx.tenant_id = tenant;
    core::log::Warn("after the gates", {{"case_id", "c"}});
    core::log::Error("names its own tenant", {{"tenant_id", "other"}});
    {
      core::RequestContext inner;
      inner.request_id = "req-2";
      core::ScopedRequest nested(inner);
      core::log::Info("nested");
    }
    core::log::Info("back");
  }
  core::log::Info("after");

  struct Want {
    std::string request, tenant, user;
  };
  const std::string t = tenant.ToString(), u = user.ToString();
  const std::vector<Want> want = {
      {"<absent>", "<absent>", "<absent>"},
      {"req-1", "null", "null"},
      {"req-1", t, u},
      {"req-1", "other", u},
      {"req-2", "null", "null"},
      {"req-1", t, u},
      {"<absent>", "<absent>", "<absent>"},
  };
  ASSERT_EQ(captured.lines.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& line = captured.lines[i];
    EXPECT_EQ(Member(line, "request_id"), want[i].request) << line;
    EXPECT_EQ(Member(line, "tenant_id"), want[i].tenant) << line;
    EXPECT_EQ(Member(line, "user_id"), want[i].user) << line;
  }
  EXPECT_EQ(Member(captured.lines[2], "case_id"), "c");
}

}  // namespace
