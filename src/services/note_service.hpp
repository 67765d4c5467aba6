#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "db/db.hpp"
#include "models/note.hpp"
#include "services/audit_service.hpp"

namespace services {

// The column that names a note's parent: "case" -> "case_id", "deadline" -> "deadline_id",
// "appointment" -> "appointment_id", "case_event" -> "case_event_id"; any other type is
// the error "invalid parent type: <type>".
core::Result<std::string_view> ParentColumn(std::string_view parent_type);

// Notes of a tenant. Any member may edit or delete any note of the tenant.
class NoteService {
 public:
  NoteService(std::shared_ptr<db::Pool> pool, std::shared_ptr<AuditService> audit)
      : pool_(std::move(pool)), audit_(std::move(audit)) {}

  using Ctx = core::RequestContext;

  // Newest first; an empty list when the parent has none.
  core::Result<std::vector<models::Note>> ListByParent(const Ctx& ctx, const core::Uuid& tenant,
                                                       std::string_view parent_type,
                                                       const core::Uuid& parent_id);
  // The table's keys decide what may be stored: a parent that does not exist in the
  // tenant gives its error of kind kInvalid ("case not found", "deadline not found", ...).
  core::Result<models::Note> Create(const Ctx& ctx, const core::Uuid& tenant,
                                    const std::optional<core::Uuid>& author,
                                    const models::CreateNoteInput& input);
  // None when the tenant has no such note.
  core::Result<std::optional<models::Note>> Update(const Ctx& ctx, const core::Uuid& tenant,
                                                   const core::Uuid& id, std::string_view content);
  // The error "note not found" (kind kNotFound) when nothing was removed.
  core::Status Delete(const Ctx& ctx, const core::Uuid& tenant, const core::Uuid& id);

 private:
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<AuditService> audit_;
};

}  // namespace services
