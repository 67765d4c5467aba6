#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace core {

// The production front end, admitted by CORS when FRONTEND_ORIGIN is not set.
inline constexpr std::string_view kDefaultFrontendOrigin = "https://app.ordavel.example";

// Read once at start-up from the environment, read-only afterwards.
struct Config {
  std::string port;
  std::string database_url;
  std::string supabase_url;
  std::string supabase_service_key;
  std::string supabase_jwt_secret;
  std::string anthropic_api_key;
  std::string frontend_origin;

  // Server settings of our own (documented in README.md).
  int http_threads = 0;  // 0: the server's default for the CPUs it may use
  int http_loops = 0;    // 0: one per CPU
  std::size_t max_json_body_bytes = 4u << 20;
  std::chrono::milliseconds header_timeout{10000};
  std::chrono::milliseconds idle_timeout{120000};
  std::chrono::milliseconds io_timeout{60000};
  std::chrono::milliseconds db_acquire_timeout{10000};
  // How long the start keeps trying to reach the database before it gives up: a database
  // that starts beside the server comes up a little later.
  std::chrono::milliseconds db_connect_timeout{30000};
  int db_pool_size = 25;  // database sessions open at most
  // Addresses or networks whose "X-Forwarded-For" is believed.
  std::string trusted_proxies = "127.0.0.0/8,::1";
  // 64 hexadecimal digits: the AES-256 key of stored CalDAV passwords.
  std::string settings_encryption_key;

  // HTTP server: request deadlines, buffered header memory, stopping.
  std::chrono::milliseconds request_timeout{30000};  // each request's core::Cancel deadline
  std::size_t header_budget_bytes = 8u << 20;        // unfinished headers, all connections
  std::chrono::milliseconds shutdown_grace{10000};   // for requests in flight at SIGTERM

  // Host part of the UIDs of the system's calendar objects; fixed for the life of the data,
  // since synchronisation recognises its own objects by it.
  std::string caldav_uid_host = "ordavel.example";

  // Outbound calls, bulkheads and the test-control door.
  // Tenant-configured URLs may reach loopback and private addresses (tests, private networks).
  bool outbound_allow_private = false;
  // Requests in flight per route class that waits on a slow peer; beyond them 503.
  int bulkhead_ai = 8;
  int bulkhead_caldav = 4;
  int bulkhead_storage = 12;
  int bulkhead_probe = 4;  // the outbound probe of the test-control door
  // The test-control door (set the clock, run a job's round), for loopback peers only.
  bool test_control = false;

  // AI assistance: where the Messages API is reached, each call's own time-out (the
  // request's deadline bounds it further), the largest PDF sent for deadline extraction
  // (its Base64 form and the prompt must fit the API's 32 MB request limit), and the
  // case-law site that similar-case links point to.
  std::string anthropic_base_url = "https://api.anthropic.com";
  std::chrono::milliseconds ai_timeout{120000};
  std::size_t ai_max_pdf_bytes = 22u << 20;
  std::string case_law_url = "https://lumendo.example";
  // Document files below this directory instead of the storage service (when SUPABASE_URL
  // is not set).
  std::string storage_dir;

  // Tenants one user may create within 24 hours, counted over every instance.
  int tenant_create_per_day = 5;
};

// The variable's value, or fallback when it is unset or empty.
std::string GetEnv(std::string_view key, std::string_view fallback = {});

// Reads every setting; the required ones are checked in order, only the first failure
// is reported ("DATABASE_URL is required", "SUPABASE_JWT_SECRET is required").
Result<Config> Load();

// The settings of the one-shot schema load (--load-schema): DATABASE_URL, required, and
// DB_CONNECT_TIMEOUT_SECONDS; the server's other settings are neither needed nor read.
Result<Config> LoadForSchema();

}  // namespace core
