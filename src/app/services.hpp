#pragma once

#include <memory>

#include "core/config.hpp"
#include "db/db.hpp"
#include "handlers/module.hpp"
#include "services/settings.hpp"

// The composition root: the one place where services are built and meet their peers.
namespace app {

// Every service, once, over the one pool. The cipher is the one parsed at start-up.
handlers::Services BuildServices(const core::Config& config, std::shared_ptr<db::Pool> pool,
                                 const services::SettingsCipher& cipher);

}  // namespace app
