#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "db/db.hpp"

namespace services {

// The key of a per-tenant transaction lock: kind names the writes it serialises ("invoice
// numbers", "rate history"), so that locks of one tenant for different writes never meet.
std::string TenantLockKey(std::string_view kind, const core::Uuid& tenant);
// Takes that lock (pg_advisory_xact_lock over the key's hash) inside tx, waiting while another
// transaction holds it; it is held until tx ends. Other server instances over the same
// database wait alike.
core::Status LockTenant(db::Tx& tx, std::string_view kind, const core::Uuid& tenant);

}  // namespace services
