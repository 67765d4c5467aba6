#pragma once

#include <memory>
#include <span>

#include "core/config.hpp"
#include "core/error.hpp"
#include "db/db.hpp"
#include "handlers/module.hpp"
#include "jobs/registry.hpp"
#include "services/settings.hpp"

// The composition root: the one place where services are built and meet their peers.
namespace app {

// Every service, once, over the one pool: the root's own (the pool, the settings cipher
// parsed at start-up, the guarded client for tenants' addresses) and what each module
// provides, built in the order of their needs.
core::Result<handlers::ServiceRegistry> BuildServices(std::span<const handlers::Module> modules,
                                                      const core::Config& config,
                                                      std::shared_ptr<db::Pool> pool,
                                                      const services::SettingsCipher& cipher);

// Each module's background tasks join the registry, in module order.
void AddJobs(std::span<const handlers::Module> modules, const handlers::ServiceRegistry& services,
             jobs::Registry& jobs);

}  // namespace app
