// The API server: configuration from the environment, one database pool, one listener.
#include <malloc.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "app/modules.hpp"
#include "app/services.hpp"
#include "auth/auth_gate.hpp"
#include "core/config.hpp"
#include "core/log.hpp"
#include "db/db.hpp"
#include "http/server.hpp"
#include "jobs/registry.hpp"
#include "middleware/security.hpp"
#include "router/router.hpp"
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

}  // namespace

int main() {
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
  auto pool = db::Pool::Connect(config->database_url, pool_options);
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
