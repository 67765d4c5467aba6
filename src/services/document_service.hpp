#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/storage.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/file_read.hpp"
#include "db/db.hpp"
#include "models/document.hpp"
#include "services/audit_service.hpp"

namespace services {

// The one bucket of every tenant's document files.
inline constexpr std::string_view kDocumentsBucket = "ordavel-documents";

// A document to store: its description and its bytes, read once as they arrive.
struct CreateDocumentInput {
  std::string title;         // empty: the file name
  std::string doc_type;      // empty: none
  std::string filename;      // kept as the title when none is given; never part of the path
  std::string content_type;  // as sent: stored only when core::IsMediaType, else octet-stream
  clients::BodySource* data = nullptr;
  // Runs once the bytes are stored and before the row is written, so that fields sent after
  // the file (title, type) still count; an error removes the object and is returned as is.
  std::function<core::Status(CreateDocumentInput&)> complete;
};

// The extension of a file name as the object's name keeps it: "." and up to 16 ASCII
// letters and digits after the last dot, else empty (also for ".profile" and "a.").
std::string ObjectExtension(std::string_view filename);

// Receives a download: the answer's head once storage has the object, then its bytes.
class DocumentSink {
 public:
  virtual ~DocumentSink() = default;
  // extension: the stored file's, as ObjectExtension gives it (empty when it has none).
  virtual core::Status Begin(std::string_view content_type, std::string_view title,
                             std::string_view extension, std::optional<std::uint64_t> size) = 0;
  virtual core::Status Write(std::string_view chunk) = 0;
  // The file's bytes as an open file (see clients::ObjectSink::WriteFile).
  virtual core::Status WriteFile(int fd, std::uint64_t size) {
    return core::ReadFileInPieces(fd, size,
                                  [this](std::string_view piece) { return Write(piece); });
  }
};

// Documents of a tenant: the row and its object in storage kept in step. The object is
// written before the row and removed again when the row cannot be; deletion removes the
// object first and keeps the row when that fails.
class DocumentService {
 public:
  DocumentService(std::shared_ptr<db::Pool> pool, std::shared_ptr<clients::ObjectStore> storage,
                  std::shared_ptr<AuditService> audit)
      : pool_(std::move(pool)), storage_(std::move(storage)), audit_(std::move(audit)) {}

  using Ctx = core::RequestContext;

  // Newest first.
  core::Result<std::vector<models::Document>> ListByCase(const Ctx& ctx, const core::Uuid& tenant,
                                                         const core::Uuid& case_id);
  core::Result<std::optional<models::Document>> GetByID(const Ctx& ctx, const core::Uuid& tenant,
                                                        const core::Uuid& id);
  // A case the tenant does not have is the error "case not found" (kind kNotFound), before
  // any byte goes to storage. The stored size is the number of bytes the data gave. The
  // object is "tenant/case/<document id><ObjectExtension>", whatever the file's name.
  core::Result<models::Document> Create(const Ctx& ctx, const core::Uuid& tenant,
                                        const core::Uuid& case_id, const core::Uuid& user,
                                        CreateDocumentInput& input);
  // Streams the file to the sink; "document not found" and "document has no file" (kind
  // kNotFound) before it begins. The content type is the stored one, else storage's, else
  // application/octet-stream: a type that is not core::IsMediaType counts as none.
  core::Status Download(const Ctx& ctx, const core::Uuid& tenant, const core::Uuid& id,
                        DocumentSink& sink);
  core::Status Delete(const Ctx& ctx, const core::Uuid& tenant, const core::Uuid& id,
                      const core::Uuid& user);

 private:
  // Removes an object that no row describes, under a bound of its own: the request's
  // cancel may already have fired (the client left mid-upload).
  void RemoveOrphan(const std::string& path);

  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<clients::ObjectStore> storage_;
  std::shared_ptr<AuditService> audit_;
};

}  // namespace services
