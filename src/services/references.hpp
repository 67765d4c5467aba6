#pragma once

#include <optional>

#include "core/uuid.hpp"
#include "db/record.hpp"

// The rows that writes of several services refer to, each found the way its foreign key
// finds it: tenant data within the tenant and the wall of the viewer (db::Viewer), rules
// (shared reference data) by id alone. An id that is not given refers to nothing.
namespace services::refs {

db::Reference Case(const core::Uuid& tenant, const std::optional<core::Uuid>& id,
                   const db::Param& viewer);
db::Reference Deadline(const core::Uuid& tenant, const std::optional<core::Uuid>& id,
                       const db::Param& viewer);
db::Reference Appointment(const core::Uuid& tenant, const std::optional<core::Uuid>& id,
                          const db::Param& viewer);
db::Reference CaseEvent(const core::Uuid& tenant, const std::optional<core::Uuid>& id,
                        const db::Param& viewer);
db::Reference Rule(const std::optional<core::Uuid>& id);

}  // namespace services::refs
