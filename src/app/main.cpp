// The API server: configuration from the environment, one database pool, one listener.
#include <malloc.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "app/modules.hpp"
#include "app/services.hpp"
#include "auth/auth_gate.hpp"
#include "clients/http_client.hpp"
#include "core/config.hpp"
#include "core/log.hpp"
#include "db/db.hpp"
#include "http/server.hpp"
#include "jobs/registry.hpp"
#include "middleware/security.hpp"
#include "router/router.hpp"
#include "services/schema_loader.hpp"
#include "services/settings.hpp"

namespace {

http::ServerOptions ServerOptionsFrom(const core::Config& c, const auth::Middleware& auth) {
  http::ServerOptions o;
  o.port = c.port;
  o.threads = c.http_threads;
  o.loops = c.http_loops;
  o.header_timeout = c.header_timeout;
  o.idle_timeout = c.idle_timeout;
  o.io_timeout = c.io_timeout;
  o.max_body_bytes = c.max_json_body_bytes;
  // A PDF for deadline extraction arrives as a form upload; the room above it is for the
  // form's other parts and framing.
  if (!c.anthropic_api_key.empty()) o.max_upload_bytes = c.ai_max_pdf_bytes + (1u << 20);
  o.request_timeout = c.request_timeout;
  o.header_budget_bytes = c.header_budget_bytes;
  middleware::AddSecurityHeaders(o.answer_headers);
  o.streams_body = router::StreamedBodies(app::Modules(), c);
  o.refused_unread = router::RefusedUnread(app::Modules(), c, auth);
  return o;
}

// SIGTERM and SIGINT, blocked in every thread and taken here instead: the first one shuts
// the server down gracefully. Ends by itself once `done` is set.
std::thread ShutdownOnSignal(const sigset_t& signals, http::Server& server,
                             std::chrono::milliseconds grace, const std::atomic<bool>& done) {
  return std::thread([&signals, &server, grace, &done] {
    const timespec tick{0, 200'000'000};
    while (!done) {
      int sig = ::sigtimedwait(&signals, nullptr, &tick);
      if (sig <= 0) continue;
      core::log::Info("shutting down", {{"signal", sig == SIGTERM ? "SIGTERM" : "SIGINT"}});
      server.Shutdown(grace);
      return;
    }
  });
}

// Where the image keeps db/schema.sql and db/seed/.
constexpr std::string_view kSchemaDir = "/usr/share/tarvo/db";

struct Connected {
  core::Result<std::shared_ptr<db::Pool>> pool;
  bool stopped = false;  // a signal came while waiting
};

// Opens the pool, trying again for up to `timeout` while the database does not answer: a
// database started beside the server often comes up a little later. SIGTERM or SIGINT ends
// the wait.
Connected ConnectWithRetry(const std::string& url, const db::PoolOptions& options,
                           std::chrono::milliseconds timeout, const sigset_t& signals) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + timeout;
  // Bounds each attempt too, so that the last one ends with the time allowed.
  core::Cancel cancel;
  cancel.deadline = until;
  core::ScopedCancel scoped(cancel);
  for (int attempt = 1;; ++attempt) {
    auto pool = db::Pool::Connect(url, options);
    if (pool) {
      if (attempt > 1) core::log::Info("database reachable", {{"attempts", attempt}});
      return {std::move(pool)};
    }
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return {std::move(pool)};
    if (attempt == 1) {
      core::log::Warn("database not reachable yet: retrying",
                      {{"error", pool.error()},
                       {"for_seconds", static_cast<long long>(timeout.count() / 1000)}});
    }
    const auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::min<Clock::duration>(left, std::chrono::seconds(1)));
    const timespec wait{static_cast<time_t>(pause.count() / 1'000'000'000),
                        static_cast<long>(pause.count() % 1'000'000'000)};
    if (::sigtimedwait(&signals, nullptr, &wait) > 0) {
      core::log::Info("stopped while waiting for the database");
      return {std::move(pool), true};
    }
  }
}

// server --load-schema [dir]: loads the schema where it is missing and the seed, then exits.
int LoadSchemaAndExit(const std::string& dir, const sigset_t& signals) {
  auto config = core::LoadForSchema();
  if (!config) {
    core::log::Error("failed to load config", {{"error", config.error()}});
    return 1;
  }
  db::PoolOptions options;
  options.max_open = 1;
  auto connected =
      ConnectWithRetry(config->database_url, options, config->db_connect_timeout, signals);
  if (connected.stopped) return 1;
  if (!connected.pool) {
    core::log::Error("failed to connect to database", {{"error", connected.pool.error()}});
    return 1;
  }
  auto loaded = services::LoadSchema(**connected.pool, dir);
  (*connected.pool)->Close();
  if (!loaded) {
    core::log::Error("schema load failed", {{"error", loaded.error()}, {"dir", dir}});
    return 1;
  }
  core::log::Info("schema load done", {{"dir", dir}});
  return 0;
}

// server --health-check: asks the server on this host's loopback (PORT) for GET /health, so
// that an image needs no other program for its HEALTHCHECK. 0 when it answers 200.
int CheckHealthAndExit() {
  const std::string port = core::GetEnv("PORT", "8080");
  clients::HttpRequest request;
  request.url = "http://127.0.0.1:" + port + "/health";
  request.timeout = std::chrono::seconds(5);
  auto answer = clients::NewCurlClient()->Send(request);
  if (!answer) {
    core::log::Error("health check failed", {{"error", answer.error()}});
    return 1;
  }
  if (answer->status != 200) {
    core::log::Error("health check failed", {{"status", answer->status}});
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // glibc gives each of the many handler threads its own heap, and each keeps what a burst
  // of requests freed: two heaps hold the resident set about 2 MiB lower after load, with no
  // loss of throughput measured.
  ::mallopt(M_ARENA_MAX, 2);
  // Before any thread starts, so that every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  core::log::Setup();

  if (argc > 1) {
    const std::string_view arg = argv[1];
    if (arg == "--load-schema" && argc <= 3) {
      return LoadSchemaAndExit(argc == 3 ? argv[2] : std::string(kSchemaDir), signals);
    }
    if (arg == "--health-check" && argc == 2) return CheckHealthAndExit();
    core::log::Error(
        "unknown arguments: usage is server, server --load-schema [dir] or server --health-check",
        {{"argument", arg}});
    return 2;
  }

  auto config = core::Load();
  if (!config) {
    core::log::Error("failed to load config", {{"error", config.error()}});
    return 1;
  }

  auto proxies = auth::TrustedProxies::Parse(config->trusted_proxies);
  if (!proxies) {
    core::log::Error("failed to load config", {{"error", proxies.error()}});
    return 1;
  }
  auto cipher = services::SettingsCipher::FromHexKey(config->settings_encryption_key);
  if (!cipher) {
    core::log::Error("failed to load config", {{"error", cipher.error()}});
    return 1;
  }
  if (!cipher->HasKey()) {
    core::log::Warn("SETTINGS_ENCRYPTION_KEY is not set: CalDAV passwords cannot be stored");
  }
  if (config->supabase_url.empty() && config->storage_dir.empty()) {
    core::log::Warn("document storage not configured: uploads answer 503");
  }
  if (config->supabase_jwt_secret.size() < 32) {
    core::log::Warn("SUPABASE_JWT_SECRET is shorter than 32 bytes");
  }
  db::PoolOptions pool_options;
  pool_options.acquire_timeout = config->db_acquire_timeout;
  pool_options.max_open = config->db_pool_size;
  auto connected =
      ConnectWithRetry(config->database_url, pool_options, config->db_connect_timeout, signals);
  if (connected.stopped) return 0;
  auto& pool = connected.pool;
  if (!pool) {
    core::log::Error("failed to connect to database", {{"error", pool.error()}});
    return 1;
  }

  auth::Middleware auth(config->supabase_jwt_secret, std::move(*proxies));

  jobs::Registry jobs;
  auto services = app::BuildServices(app::Modules(), *config, *pool, *cipher);
  if (!services) {
    core::log::Error("server failed", {{"error", services.error()}});
    return 1;
  }
  app::AddJobs(app::Modules(), *services, jobs);
  auto handler = router::New(app::Modules(), *services, auth, jobs);
  if (!handler) {
    core::log::Error("server failed", {{"error", handler.error()}});
    return 1;
  }

  core::log::Info("starting Ordavel API server", {{"port", config->port}});
  auto server = http::Server::Listen(ServerOptionsFrom(*config, auth), std::move(*handler));
  if (!server) {
    core::log::Error("server failed", {{"error", server.error()}});
    return 1;
  }
  jobs.Start();
  std::atomic<bool> done{false};
  std::thread signal_thread = ShutdownOnSignal(signals, **server, config->shutdown_grace, done);
  auto served = (*server)->Serve();
  done = true;
  signal_thread.join();
  // Background jobs stop here, after the last request and before the pool closes; so do the
  // modules' own threads and queues (hooks of the registry).
  jobs.Stop();
  if (!served) {
    core::log::Error("server failed", {{"error", served.error()}});
    return 1;
  }
  (*pool)->Close();
  core::log::Info("server stopped");
  return 0;
}
