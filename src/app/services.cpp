#include "app/services.hpp"

#include "clients/http_client.hpp"

namespace app {

core::Result<handlers::ServiceRegistry> BuildServices(std::span<const handlers::Module> modules,
                                                      const core::Config& config,
                                                      std::shared_ptr<db::Pool> pool,
                                                      const services::SettingsCipher& cipher) {
  handlers::ServiceRegistry s(config);
  s.Provide(std::move(pool));
  s.Provide(std::make_shared<services::SettingsCipher>(cipher));
  // Outbound calls to addresses that tenants configure go through this guarded client.
  s.Provide(std::make_shared<handlers::TenantClient>(handlers::TenantClient{clients::NewCurlClient(
      {.guard_addresses = true, .allow_private = config.outbound_allow_private})}));
  for (const auto& m : modules) {
    if (m.provide) m.provide(s);
  }
  if (auto built = s.Build(); !built) return core::Fail(built.error().Wrap("building services"));
  return s;
}

void AddJobs(std::span<const handlers::Module> modules, const handlers::ServiceRegistry& services,
             jobs::Registry& jobs) {
  for (const auto& m : modules) {
    if (m.add_jobs) m.add_jobs(jobs, services);
  }
}

}  // namespace app
