#include "services/document_service.hpp"

#include <chrono>

#include "core/cancel.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db/record.hpp"
#include "services/case_events.hpp"

namespace services {
namespace {

using core::ErrorKind;

// The bound of removing an object that no row describes.
constexpr auto kOrphanRemoval = std::chrono::seconds(10);
constexpr std::size_t kMaxExtension = 16;
constexpr std::string_view kOctetStream = "application/octet-stream";

const db::Query kCaseExists{"document_case_exists",
                            "SELECT COUNT(*) FROM cases WHERE id = $1 AND tenant_id = $2 AND " +
                                db::CaseVisible(db::CaseRow{"cases"}, 3)};
const db::Query kInsertDocument{"insert_document", db::InsertInto<models::Document>("documents") +
                                                       db::Returning<models::Document>()};
const db::Query kGetDocument{"get_document", db::Select<models::Document>("FROM documents") +
                                                 " WHERE id = $1 AND tenant_id = $2 AND " +
                                                 db::CaseVisible("documents.case_id", 3)};
const db::Query kListDocuments{"list_documents", db::Select<models::Document>("FROM documents") +
                                                     " WHERE tenant_id = $1 AND case_id = $2 AND " +
                                                     db::CaseVisible("documents.case_id", 3) +
                                                     " ORDER BY created_at DESC"};
const db::Query kDeleteDocument{"delete_document",
                                "DELETE FROM documents WHERE id = $1 AND tenant_id = $2 AND " +
                                    db::CaseVisible("documents.case_id", 3)};

// Counts what the data gives, and remembers whether the data itself failed (rather than
// the storage it went to).
class CountingSource final : public clients::BodySource {
 public:
  explicit CountingSource(clients::BodySource& in) : in_(in) {}
  core::Result<std::size_t> Read(char* buf, std::size_t n) override {
    auto got = in_.Read(buf, n);
    if (!got) {
      failed_ = true;
      return got;
    }
    bytes_ += *got;
    return got;
  }
  std::uint64_t bytes_ = 0;
  bool failed_ = false;

 private:
  clients::BodySource& in_;
};

// Puts the stored MIME type (when set) in front of the one storage reports.
class TypedSink final : public clients::ObjectSink {
 public:
  TypedSink(DocumentSink& out, const models::Document& doc) : out_(out), doc_(doc) {}
  core::Status Begin(std::string_view content_type, std::optional<std::uint64_t> size) override {
    begun_ = true;
    // Rows written before types were checked may hold any text; it never reaches a header.
    std::string_view type = kOctetStream;
    if (doc_.mime_type && core::IsMediaType(*doc_.mime_type)) {
      type = *doc_.mime_type;
    } else if (core::IsMediaType(content_type)) {
      type = content_type;
    }
    // The object's name keeps the uploaded file's extension (ObjectExtension), whichever way
    // its path was formed.
    std::string_view path = doc_.file_path ? std::string_view(*doc_.file_path) : "";
    auto slash = path.rfind('/');
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
    return out_.Begin(type, doc_.title, ObjectExtension(path), size);
  }
  core::Status Write(std::string_view chunk) override { return out_.Write(chunk); }
  core::Status WriteFile(int fd, std::uint64_t size) override { return out_.WriteFile(fd, size); }
  bool begun_ = false;

 private:
  DocumentSink& out_;
  const models::Document& doc_;
};

}  // namespace

std::string ObjectExtension(std::string_view filename) {
  auto dot = filename.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string_view ext = filename.substr(dot + 1);
  if (ext.empty() || ext.size() > kMaxExtension) return {};
  for (char c : ext) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return {};
  }
  return "." + std::string(ext);
}

core::Result<std::vector<models::Document>> DocumentService::ListByCase(const Ctx& ctx,
                                                                        const core::Uuid& tenant,
                                                                        const core::Uuid& case_id) {
  auto docs =
      db::QueryAll<models::Document>(*pool_, kListDocuments, tenant, case_id, db::Viewer(ctx));
  if (!docs) return core::Fail(docs.error().Wrap("listing documents"));
  return docs;
}

core::Result<std::optional<models::Document>> DocumentService::GetByID(const Ctx& ctx,
                                                                       const core::Uuid& tenant,
                                                                       const core::Uuid& id) {
  auto doc = db::QueryOne<models::Document>(*pool_, kGetDocument, id, tenant, db::Viewer(ctx));
  if (!doc) return core::Fail(doc.error().Wrap("getting document"));
  return doc;
}

void DocumentService::RemoveOrphan(const std::string& path) {
  core::Cancel own;
  own.deadline = core::Cancel::Clock::now() + kOrphanRemoval;
  core::ScopedCancel scoped(own);
  if (auto removed = storage_->Delete(kDocumentsBucket, {path}); !removed) {
    core::log::Warn("removing stored file without document failed",
                    {{"error", removed.error().message()}, {"file_path", path}});
  }
}

core::Result<models::Document> DocumentService::Create(const Ctx& ctx, const core::Uuid& tenant,
                                                       const core::Uuid& case_id,
                                                       const core::Uuid& user,
                                                       CreateDocumentInput& input) {
  auto count = db::Run(*pool_, kCaseExists, case_id, tenant, db::Viewer(ctx));
  if (!count) return core::Fail(count.error().Wrap("verifying case"));
  if (count->size() == 0 || count->Text(0, 0) == "0") {
    return core::Fail(ErrorKind::kNotFound, "case not found");
  }

  models::Document d;
  d.id = core::Uuid::NewV4();
  d.tenant_id = tenant;
  d.case_id = case_id;
  // The object is named by the document: a client's file name may be longer than a file
  // system takes, and none of its text reaches a path. Rows keep the path they were given.
  std::string path = tenant.ToString() + "/" + case_id.ToString() + "/" + d.id.ToString() +
                     ObjectExtension(input.filename);
  // The type goes into the storage request's header and later into downloads.
  std::string content_type =
      core::IsMediaType(input.content_type) ? input.content_type : std::string(kOctetStream);

  CountingSource data(*input.data);
  if (auto stored = storage_->Upload(kDocumentsBucket, path, content_type, data); !stored) {
    // An upload cut off by its own data (the form broke) or by its client leaving may have
    // left part of an object behind. A store that stalled past the deadline is not asked
    // again.
    bool client_left =
        ctx.cancel.stop.stop_requested() && core::Cancel::Clock::now() < ctx.cancel.deadline;
    if (data.failed_ || client_left) RemoveOrphan(path);
    return core::Fail(stored.error().Wrap("uploading file"));
  }
  if (input.complete) {
    if (auto done = input.complete(input); !done) {
      RemoveOrphan(path);
      return core::Fail(done.error());
    }
  }

  d.title = input.title.empty() ? input.filename : input.title;
  if (!input.doc_type.empty()) d.doc_type = input.doc_type;
  d.file_path = path;
  d.file_size = static_cast<std::int64_t>(data.bytes_);
  d.mime_type = content_type;
  d.uploaded_by = user;
  d.created_at = db::Now();
  d.updated_at = d.created_at;
  auto row = db::QueryOne<models::Document>(*pool_, kInsertDocument, db::FieldParams(d));
  if (!row || !*row) {
    RemoveOrphan(path);
    if (!row) return core::Fail(row.error().Wrap("inserting document record"));
    return core::Fail(ErrorKind::kDatabase, "inserting document record: no row returned");
  }
  CreateEvent(ctx, *pool_, tenant, case_id, user, "document_uploaded",
              "Document uploaded: " + d.title, std::nullopt);
  audit_->Log(ctx, "create", "document", d.id, std::nullopt, AuditValue(**row));
  return std::move(**row);
}

core::Status DocumentService::Download(const Ctx& ctx, const core::Uuid& tenant,
                                       const core::Uuid& id, DocumentSink& sink) {
  auto doc = GetByID(ctx, tenant, id);
  if (!doc) return core::Fail(doc.error());
  if (!*doc) return core::Fail(ErrorKind::kNotFound, "document not found");
  if (!(*doc)->file_path) return core::Fail(ErrorKind::kNotFound, "document has no file");
  TypedSink typed(sink, **doc);
  if (auto got = storage_->Download(kDocumentsBucket, *(*doc)->file_path, typed); !got) {
    return core::Fail(got.error().Wrap("downloading file"));
  }
  return {};
}

core::Status DocumentService::Delete(const Ctx& ctx, const core::Uuid& tenant, const core::Uuid& id,
                                     const core::Uuid& user) {
  auto doc = GetByID(ctx, tenant, id);
  if (!doc) return core::Fail(doc.error());
  if (!*doc) return core::Fail(ErrorKind::kNotFound, "document not found");
  const models::Document& d = **doc;
  if (d.file_path) {
    if (auto removed = storage_->Delete(kDocumentsBucket, {*d.file_path}); !removed) {
      return core::Fail(removed.error().Wrap("deleting file from storage"));
    }
  }
  if (auto rows = db::Run(*pool_, kDeleteDocument, id, tenant, db::Viewer(ctx)); !rows) {
    return core::Fail(rows.error().Wrap("deleting document record"));
  }
  CreateEvent(ctx, *pool_, tenant, d.case_id, user, "document_deleted",
              "Document deleted: " + d.title, std::nullopt);
  audit_->Log(ctx, "delete", "document", id, AuditValue(d), std::nullopt);
  return {};
}

}  // namespace services
