#pragma once

#include <memory>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "http/http.hpp"
#include "services/note_service.hpp"

namespace handlers {

struct Call;

class Routes;
class ServiceRegistry;

// The parent named by the query: the first non-empty of case_id, deadline_id,
// appointment_id and case_event_id, as (parent type, id). A value that is not a UUID gives
// "invalid <parameter>"; none of the four gives the error that asks for one.
core::Result<std::pair<std::string, core::Uuid>> ParseNoteParent(const http::Request& r);

// The note routes. Unlike most of the case file they answer a missing tenant with 401, and
// their 500 answers carry the handler's own message.
class NoteHandler {
 public:
  static void Provide(ServiceRegistry& s);
  // Adds the note routes.
  static void Register(Routes& routes, const ServiceRegistry& s);

  explicit NoteHandler(std::shared_ptr<services::NoteService> svc) : svc_(std::move(svc)) {}

  core::Status List(Call& c);
  core::Status Create(Call& c);
  core::Status Update(Call& c);
  core::Status Delete(Call& c);

 private:
  std::shared_ptr<services::NoteService> svc_;
};

}  // namespace handlers
