#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/uuid.hpp"
#include "db/db.hpp"
#include "models/case_event.hpp"

namespace services {

// Writes one entry into a case's history with the server's clock. A failed entry is
// logged and never fails the operation that caused it.
void CreateEvent(const core::RequestContext& ctx, db::Pool& pool, const core::Uuid& tenant,
                 const core::Uuid& case_id, const core::Uuid& user, std::string_view event_type,
                 std::string_view title, const std::optional<std::string>& description);

// One entry of the tenant's case histories; nullopt when the tenant has none of that id.
core::Result<std::optional<models::CaseEvent>> FindEvent(const core::RequestContext& ctx,
                                                         db::Pool& pool, const core::Uuid& tenant,
                                                         const core::Uuid& id);

}  // namespace services
