#include "core/config.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "core/log.hpp"

namespace core {
namespace {

// A positive whole number from the environment; the default when unset.
Result<long long> PositiveSetting(std::string_view key, long long fallback) {
  std::string text = GetEnv(key);
  if (text.empty()) return fallback;
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0) {
    return Fail(ErrorKind::kInvalid, std::string(key) + " must be a positive whole number");
  }
  return v;
}

// "1"/"true" or "0"/"false"; the default when unset.
Result<bool> BoolSetting(std::string_view key, bool fallback) {
  std::string text = GetEnv(key);
  if (text.empty()) return fallback;
  if (text == "1" || text == "true") return true;
  if (text == "0" || text == "false") return false;
  return Fail(ErrorKind::kInvalid, std::string(key) + " must be 0 or 1");
}

Status LoadConnectTimeout(Config& c) {
  auto seconds = PositiveSetting("DB_CONNECT_TIMEOUT_SECONDS", c.db_connect_timeout.count() / 1000);
  if (!seconds) return Fail(seconds.error());
  c.db_connect_timeout = std::chrono::seconds(*seconds);
  return {};
}

}  // namespace

std::string GetEnv(std::string_view key, std::string_view fallback) {
  const char* v = std::getenv(std::string(key).c_str());
  if (v == nullptr || *v == '\0') return std::string(fallback);
  return v;
}

Result<Config> Load() {
  Config c;
  c.port = GetEnv("PORT", "8080");
  c.database_url = GetEnv("DATABASE_URL");
  c.supabase_url = GetEnv("SUPABASE_URL");
  c.supabase_service_key = GetEnv("SUPABASE_SERVICE_KEY");
  c.supabase_jwt_secret = GetEnv("SUPABASE_JWT_SECRET");
  c.anthropic_api_key = GetEnv("ANTHROPIC_API_KEY");
  c.frontend_origin = GetEnv("FRONTEND_ORIGIN", kDefaultFrontendOrigin);

  c.trusted_proxies = GetEnv("TRUSTED_PROXIES", c.trusted_proxies);
  c.settings_encryption_key = GetEnv("SETTINGS_ENCRYPTION_KEY");
  c.caldav_uid_host = GetEnv("CALDAV_UID_HOST", c.caldav_uid_host);
  c.storage_dir = GetEnv("STORAGE_DIR");

  if (c.database_url.empty()) return Fail(ErrorKind::kInvalid, "DATABASE_URL is required");
  if (c.supabase_jwt_secret.empty()) {
    return Fail(ErrorKind::kInvalid, "SUPABASE_JWT_SECRET is required");
  }

  auto threads = PositiveSetting("HTTP_THREADS", c.http_threads);
  if (!threads) return Fail(threads.error());
  c.http_threads = static_cast<int>(std::min<long long>(*threads, 1024));
  auto loops = PositiveSetting("HTTP_LOOPS", c.http_loops);
  if (!loops) return Fail(loops.error());
  c.http_loops = static_cast<int>(std::min<long long>(*loops, 1024));

  auto body =
      PositiveSetting("HTTP_MAX_JSON_BODY_BYTES", static_cast<long long>(c.max_json_body_bytes));
  if (!body) return Fail(body.error());
  c.max_json_body_bytes = static_cast<std::size_t>(*body);

  struct Duration {
    std::string_view key;
    std::chrono::milliseconds* field;
  };
  for (auto [key, field] : {Duration{"HTTP_HEADER_TIMEOUT_SECONDS", &c.header_timeout},
                            Duration{"HTTP_IDLE_TIMEOUT_SECONDS", &c.idle_timeout},
                            Duration{"HTTP_IO_TIMEOUT_SECONDS", &c.io_timeout},
                            Duration{"DB_ACQUIRE_TIMEOUT_SECONDS", &c.db_acquire_timeout}}) {
    auto seconds = PositiveSetting(key, field->count() / 1000);
    if (!seconds) return Fail(seconds.error());
    *field = std::chrono::seconds(*seconds);
  }

  if (auto connect = LoadConnectTimeout(c); !connect) return Fail(connect.error());
  for (auto [key, field] : {Duration{"HTTP_REQUEST_TIMEOUT_SECONDS", &c.request_timeout},
                            Duration{"HTTP_SHUTDOWN_GRACE_SECONDS", &c.shutdown_grace}}) {
    auto seconds = PositiveSetting(key, field->count() / 1000);
    if (!seconds) return Fail(seconds.error());
    *field = std::chrono::seconds(*seconds);
  }
  auto header_budget =
      PositiveSetting("HTTP_HEADER_BUDGET_BYTES", static_cast<long long>(c.header_budget_bytes));
  if (!header_budget) return Fail(header_budget.error());
  c.header_budget_bytes = static_cast<std::size_t>(*header_budget);
  for (auto [key, field] :
       {std::pair<std::string_view, bool*>{"OUTBOUND_ALLOW_PRIVATE", &c.outbound_allow_private},
        {"TEST_CONTROL", &c.test_control}}) {
    auto on = BoolSetting(key, *field);
    if (!on) return Fail(on.error());
    *field = *on;
  }
  for (auto [key, field] : {std::pair<std::string_view, int*>{"BULKHEAD_AI", &c.bulkhead_ai},
                            {"BULKHEAD_CALDAV", &c.bulkhead_caldav},
                            {"BULKHEAD_STORAGE", &c.bulkhead_storage},
                            {"BULKHEAD_PROBE", &c.bulkhead_probe},
                            {"DB_POOL_SIZE", &c.db_pool_size}}) {
    auto n = PositiveSetting(key, *field);
    if (!n) return Fail(n.error());
    *field = static_cast<int>(std::min<long long>(*n, 100000));
  }

  // Mail waits in the outbox table now; the old bound is accepted so that deployments start.
  if (!GetEnv("MAIL_QUEUE_CAPACITY").empty()) {
    log::Warn("MAIL_QUEUE_CAPACITY is ignored: mail waits in the outbox table");
  }

  c.anthropic_base_url = GetEnv("ANTHROPIC_BASE_URL", c.anthropic_base_url);
  while (c.anthropic_base_url.ends_with('/')) c.anthropic_base_url.pop_back();
  c.case_law_url = GetEnv("CASE_LAW_URL", c.case_law_url);
  while (c.case_law_url.ends_with('/')) c.case_law_url.pop_back();
  auto ai_timeout = PositiveSetting("AI_TIMEOUT_SECONDS", c.ai_timeout.count() / 1000);
  if (!ai_timeout) return Fail(ai_timeout.error());
  c.ai_timeout = std::chrono::seconds(*ai_timeout);
  auto pdf = PositiveSetting("AI_MAX_PDF_BYTES", static_cast<long long>(c.ai_max_pdf_bytes));
  if (!pdf) return Fail(pdf.error());
  c.ai_max_pdf_bytes = static_cast<std::size_t>(*pdf);
  auto tenants = PositiveSetting("TENANT_CREATE_PER_DAY", c.tenant_create_per_day);
  if (!tenants) return Fail(tenants.error());
  c.tenant_create_per_day = static_cast<int>(std::min<long long>(*tenants, 1000000));
  return c;
}

Result<Config> LoadForSchema() {
  Config c;
  c.database_url = GetEnv("DATABASE_URL");
  if (c.database_url.empty()) return Fail(ErrorKind::kInvalid, "DATABASE_URL is required");
  if (auto connect = LoadConnectTimeout(c); !connect) return Fail(connect.error());
  return c;
}

}  // namespace core
