#pragma once

#include <span>

#include "handlers/module.hpp"

namespace app {

// Every module of the server, in route-table order.
std::span<const handlers::Module> Modules();

}  // namespace app
