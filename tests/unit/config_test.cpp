#include "core/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

namespace {

// Sets the given variables for one test and restores the environment afterwards.
class EnvTest : public ::testing::Test {
 protected:
  void Set(const char* key, const char* value) {
    if (!saved_.contains(key)) {
      const char* old = std::getenv(key);
      saved_[key] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(key, value, 1);
    } else {
      ::unsetenv(key);
    }
  }
  void TearDown() override {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(EnvTest, RequiredSettingsInOrder) {
  Set("DATABASE_URL", nullptr);
  Set("SUPABASE_JWT_SECRET", nullptr);
  EXPECT_EQ(core::Load().error().message(), "DATABASE_URL is required");
  Set("DATABASE_URL", "");
  EXPECT_EQ(core::Load().error().message(), "DATABASE_URL is required");
  Set("DATABASE_URL", "postgresql://localhost/x");
  Set("SUPABASE_JWT_SECRET", "");
  EXPECT_EQ(core::Load().error().message(), "SUPABASE_JWT_SECRET is required");
}

TEST_F(EnvTest, EmptyMeansUnset) {
  Set("DATABASE_URL", "postgresql://localhost/x");
  Set("SUPABASE_JWT_SECRET", "s");
  Set("PORT", "");
  Set("FRONTEND_ORIGIN", "");
  Set("HTTP_THREADS", "");
  auto c = core::Load();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->port, "8080");
  EXPECT_EQ(c->frontend_origin, core::kDefaultFrontendOrigin);
  EXPECT_EQ(c->http_threads, 0);
  Set("FRONTEND_ORIGIN", "http://localhost:5173");
  Set("HTTP_IDLE_TIMEOUT_SECONDS", "5");
  c = core::Load();
  EXPECT_EQ(c->frontend_origin, "http://localhost:5173");
  EXPECT_EQ(c->idle_timeout, std::chrono::seconds(5));
}

TEST_F(EnvTest, OwnSettingsMustBePositiveNumbers) {
  Set("DATABASE_URL", "postgresql://localhost/x");
  Set("SUPABASE_JWT_SECRET", "s");
  for (const char* bad : {"0", "-1", "ten", "5s"}) {
    Set("HTTP_THREADS", bad);
    auto c = core::Load();
    ASSERT_FALSE(c.has_value()) << bad;
    EXPECT_EQ(c.error().message(), "HTTP_THREADS must be a positive whole number");
  }
}

}  // namespace
