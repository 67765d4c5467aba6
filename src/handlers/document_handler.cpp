#include "handlers/document_handler.hpp"

#include <algorithm>

#include "auth/permissions.hpp"
#include "clients/http_client.hpp"
#include "clients/storage.hpp"
#include "core/cancel.hpp"
#include "core/context.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "handlers/helpers.hpp"
#include "handlers/module.hpp"
#include "http/multipart.hpp"
#include "middleware/bulkhead.hpp"

namespace handlers {
namespace {

using core::ErrorKind;

// The bound of an upload's whole body.
constexpr std::uint64_t kMaxUploadBytes = 50u << 20;
// A text field of the upload form (title, doc_type) is read whole up to this size.
constexpr std::size_t kMaxFieldBytes = 64 * 1024;
constexpr std::string_view kBadForm = "file too large or invalid multipart form";
constexpr std::string_view kNoStorage = "document storage not configured";

// The answer of every file route of a deployment without a store: the server's fault, told
// as such, with a line for the operator.
std::unexpected<core::Error> NoStorage(std::string_view path) {
  core::log::Error("document storage not configured: set SUPABASE_URL or STORAGE_DIR",
                   {{"path", path}});
  return core::Fail(core::Error(ErrorKind::kUnavailable, std::string(kNoStorage))
                        .WithText(std::string(kNoStorage)));
}

// Why a form was refused, for the log; the client sees one message for all.
void LogRefused(http::MultipartError e) {
  std::string_view reason = e == http::MultipartError::kTooLarge ? "too large"
                            : e == http::MultipartError::kIo     ? "body not received"
                                                                 : "malformed";
  core::log::Info("upload form refused", {{"reason", reason}});
}

// The text fields the upload reads, the first value of each.
// {"documents": list or null, "total": count}
struct DocumentList {
  std::optional<std::vector<models::Document>> documents;
  std::int64_t total = 0;
  static constexpr auto Fields() {
    using T = DocumentList;
    return std::tuple{TARVO_FIELD(documents), TARVO_FIELD(total)};
  }
};

struct UploadFields {
  std::optional<std::string> title;
  std::optional<std::string> doc_type;
};

// Reads the parts of the form up to the first file part named "file" (when to_file) or to
// the end, keeping the text fields; other parts are skipped. The file part's header, or
// nullopt at the end of the form.
std::expected<std::optional<http::PartHeader>, http::MultipartError> ReadFields(
    http::MultipartReader& form, UploadFields& fields, bool to_file) {
  for (;;) {
    auto part = form.NextPart();
    if (!part || !*part) return part;
    if ((*part)->filename) {
      if (to_file && (*part)->name == "file") return part;
      continue;
    }
    std::optional<std::string>* slot = (*part)->name == "title"      ? &fields.title
                                       : (*part)->name == "doc_type" ? &fields.doc_type
                                                                     : nullptr;
    if (!slot || *slot) continue;
    std::string value;
    char buf[4096];
    for (;;) {
      auto got = form.Read(buf, sizeof buf);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) break;
      if (value.size() + *got > kMaxFieldBytes) {
        return std::unexpected(http::MultipartError::kTooLarge);
      }
      value.append(buf, *got);
    }
    *slot = std::move(value);
  }
}

// The file part as the data of an upload; a failure of the form marks the upload as the
// client's fault.
class PartSource final : public clients::BodySource {
 public:
  PartSource(http::MultipartReader& form, bool& form_failed)
      : form_(form), form_failed_(form_failed) {}
  core::Result<std::size_t> Read(char* buf, std::size_t n) override {
    auto got = form_.Read(buf, n);
    if (got) return *got;
    form_failed_ = true;
    LogRefused(got.error());
    return core::Fail(ErrorKind::kInvalid, std::string(kBadForm));
  }

 private:
  http::MultipartReader& form_;
  bool& form_failed_;
};

// Writes a download as the response: the head once storage has the file, then the bytes.
class DownloadAnswer final : public services::DocumentSink {
 public:
  explicit DownloadAnswer(http::ResponseWriter& w) : w_(w) {}
  core::Status Begin(std::string_view content_type, std::string_view title,
                     std::string_view extension, std::optional<std::uint64_t> size) override {
    begun_ = true;
    auto& h = w_.Header();
    h.Set("Content-Type", content_type.empty() ? "application/octet-stream" : content_type);
    h.Set("Content-Disposition", AttachmentDisposition(DownloadFilename(title, extension)));
    // An uploaded HTML or SVG file opened from the API's origin must not run script there.
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("Content-Security-Policy", "sandbox");
    if (size) h.Set("Content-Length", std::to_string(*size));
    w_.WriteHeader(200);
    return {};
  }
  core::Status Write(std::string_view chunk) override {
    if (!w_.Write(chunk)) return core::Fail(ErrorKind::kUnavailable, "client went away");
    return {};
  }
  core::Status WriteFile(int fd, std::uint64_t size) override {
    if (w_.WriteFile(fd, size)) return {};
    if (core::CurrentCancel().Stopped()) {
      return core::Fail(ErrorKind::kTimeout, "downloading: the request stopped");
    }
    return core::Fail(ErrorKind::kUnavailable, "client went away, or the stored file ended early");
  }
  bool begun_ = false;

 private:
  http::ResponseWriter& w_;
};

}  // namespace

std::string SanitizeFilename(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  for (std::size_t i = 0; i < title.size();) {
    std::size_t len = core::Utf8SequenceLength(title, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    char c = title[i];
    if (len == 1 && (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '/' || c == '\\')) {
      out.push_back('_');
    } else {
      out.append(title.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string DownloadFilename(std::string_view title, std::string_view extension) {
  std::string name = SanitizeFilename(title);
  // "Schreiben vom 12.03.2026" has no extension of its own although its last dot looks like
  // one: only the file's own extension counts as present.
  bool has = name.size() >= extension.size() &&
             core::EqualFoldASCII(std::string_view(name).substr(name.size() - extension.size()),
                                  extension);
  if (!has) name += extension;
  return name;
}

std::string AttachmentDisposition(std::string_view filename) {
  std::string out = "attachment; filename=\"";
  out += filename;
  out += '"';
  bool ascii = std::all_of(filename.begin(), filename.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return out;
  // RFC 8187: UTF-8, every byte outside attr-char percent-encoded.
  out += "; filename*=UTF-8''";
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  static constexpr std::string_view kAttrMarks = "!#$&+-.^_`|~";
  for (char ch : filename) {
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 (c < 0x80 && kAttrMarks.find(ch) != std::string_view::npos);
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

core::Status DocumentHandler::ListByCase(Call& c) {
  auto docs = svc_->ListByCase(c.r.ctx, c.tenant, c.id);
  if (!docs) return InternalError("failed to list documents", docs.error());
  std::int64_t total = static_cast<std::int64_t>(docs->size());
  WriteJSON(c.w, 200, DocumentList{OrNull(std::move(*docs)), total});
  return {};
}

core::Status DocumentHandler::Upload(Call& c) {
  auto user = core::UserFromContext(c.r.ctx);
  if (!user) return Unauthorized("unauthorized");
  if (!storage_configured_) return NoStorage(c.r.path);
  auto boundary = http::MultipartBoundary(c.r.headers.Get("Content-Type"));
  if (!boundary || !c.r.body) return Invalid(kBadForm);

  http::MultipartReader form(*c.r.body, *boundary, kMaxUploadBytes);
  UploadFields fields;
  auto file = ReadFields(form, fields, true);
  if (!file) {
    LogRefused(file.error());
    return Invalid(kBadForm);
  }
  if (!*file) return Invalid("missing file field");
  const http::PartHeader& part = **file;
  // The name becomes stored text: what PostgreSQL cannot hold is refused up front. The
  // type is checked by the service, which stores only a well-formed one.
  if (!core::IsStorableText(*part.filename)) return Invalid(kBadForm);

  bool form_failed = false;
  PartSource source(form, form_failed);
  services::CreateDocumentInput in;
  in.filename = *part.filename;
  in.content_type = part.content_type;
  in.data = &source;
  // Fields after the file still count; a field missing from the form may come in the query.
  in.complete = [&](services::CreateDocumentInput& input) -> core::Status {
    if (auto rest = ReadFields(form, fields, false); !rest) {
      LogRefused(rest.error());
      form_failed = true;
      return core::Fail(ErrorKind::kInvalid, std::string(kBadForm));
    }
    input.title = fields.title ? *fields.title : c.r.Query("title");
    input.doc_type = fields.doc_type ? *fields.doc_type : c.r.Query("doc_type");
    if (!core::IsStorableText(input.title) || !core::IsStorableText(input.doc_type)) {
      form_failed = true;
      return core::Fail(ErrorKind::kInvalid, std::string(kBadForm));
    }
    return {};
  };
  auto doc = svc_->Create(c.r.ctx, c.tenant, c.id, *user, in);
  if (!doc) {
    if (form_failed) return Invalid(kBadForm);
    return Failed(doc.error(), {.not_found = "case not found", .log = "failed to upload document"});
  }
  WriteJSON(c.w, 201, *doc);
  return {};
}

core::Status DocumentHandler::Download(Call& c) {
  if (!storage_configured_) return NoStorage(c.r.path);
  DownloadAnswer answer(c.w);
  auto done = svc_->Download(c.r.ctx, c.tenant, c.id, answer);
  if (done) return {};
  if (answer.begun_) {
    // The head is out: the client must see the body cut off, not a shorter file.
    core::log::Warn("document download broke off",
                    {{"error", done.error().message()}, {"document_id", c.id.ToString()}});
    c.w.Abort();
    return {};
  }
  // A row without a file reads as no document.
  return Failed(done.error(),
                {.not_found = "document not found", .log = "failed to download document"});
}

core::Status DocumentHandler::GetMeta(Call& c) {
  auto doc = svc_->GetByID(c.r.ctx, c.tenant, c.id);
  if (!doc) return InternalError("failed to get document metadata", doc.error());
  if (!*doc) return NotFound("document not found");
  WriteJSON(c.w, 200, **doc);
  return {};
}

core::Status DocumentHandler::Delete(Call& c) {
  auto user = core::UserFromContext(c.r.ctx);
  if (!user) return Unauthorized("unauthorized");
  auto doc = svc_->GetByID(c.r.ctx, c.tenant, c.id);
  // The cause is logged, never shown.
  if (!doc) return InternalError("failed to get document", doc.error());
  if (!*doc) return NotFound("document not found");
  if (!auth::CanDeleteDocument(core::UserRoleFromContext(c.r.ctx), (*doc)->uploaded_by, *user)) {
    return Forbidden("insufficient permissions to delete this document");
  }
  // Not "not found": the document is there, its file cannot be reached.
  if (!storage_configured_) return NoStorage(c.r.path);
  if (auto done = svc_->Delete(c.r.ctx, c.tenant, c.id, *user); !done) {
    core::log::Warn("deleting document failed",
                    {{"error", done.error().message()}, {"document_id", c.id.ToString()}});
    return NotFound("document not found");
  }
  WriteJSON(c.w, 200, core::json::Value(core::json::Object{{"status", "deleted"}}));
  return {};
}

bool StorageConfigured(const core::Config& c) {
  return !c.supabase_url.empty() || !c.storage_dir.empty();
}

void DocumentHandler::Provide(ServiceRegistry& s) {
  // Document files: the storage service, or a directory of the deployment's own. Without
  // either the routes answer 503 and the store is never called.
  const auto& c = s.config();
  std::shared_ptr<clients::ObjectStore> storage =
      c.storage_dir.empty() || !c.supabase_url.empty()
          ? clients::NewStorageClient(clients::NewCurlClient(), c.supabase_url,
                                      c.supabase_service_key)
          : clients::NewLocalStorage(c.storage_dir);
  s.Provide<services::DocumentService>([storage](std::shared_ptr<db::Pool> pool,
                                                 std::shared_ptr<services::AuditService> audit) {
    return std::make_shared<services::DocumentService>(std::move(pool), storage, std::move(audit));
  });
}

void DocumentHandler::Register(Routes& routes, const ServiceRegistry& s) {
  routes.Tag("documents", "Files of a case, kept in the document storage");
  auto h = std::make_shared<DocumentHandler>(s.Get<services::DocumentService>(),
                                             StorageConfigured(s.config()));
  auto storage = std::make_shared<middleware::Bulkhead>("storage", s.config().bulkhead_storage);
  // A route whose handler waits on the storage: behind the bulkhead of its class.
  auto behind = [&](RouteInfo info, core::Status (DocumentHandler::*method)(Call&)) -> RouteDoc& {
    return routes.Add(
        info, storage->Wrap(Serve(true, false, info.path, routes.Gated(info, [h, method](Call& c) {
          return (h.get()->*method)(c);
        }))));
  };
  constexpr auto kTen = Scope::kTenant;
  constexpr std::pair<int, std::string_view> kBusy{
      503, "too many transfers in flight, or document storage not configured"};
  routes.Add({"GET", "/api/cases/{id}/documents", kTen}, h, &DocumentHandler::ListByCase)
      .Id("listCaseDocuments")
      .Description("The documents of the case, newest first, without their files.")
      .Summary("The documents of a case, newest first")
      .Answer<DocumentList>(200, "the documents (null for none) and their number");
  behind({.method = "POST",
          .path = "/api/cases/{id}/documents",
          .scope = kTen,
          .permission = auth::Permission::kUploadDocuments,
          .streams_body = true,
          .edits = Edits::kCase},
         &DocumentHandler::Upload)
      .Id("uploadDocument")
      .Description(
          "Uploads a file to the case as multipart/form-data; the file is streamed to the document "
          "storage as it arrives.")
      .Summary("Upload a document to a case (multipart/form-data, streamed to storage)")
      .FileUpload("file")
      .Answer<models::Document>(201, "the stored document")
      .Errors({{404, "case not found"}, kBusy});
  behind({"GET", "/api/documents/{docId}", kTen}, &DocumentHandler::Download)
      .Id("downloadDocument")
      .Description(
          "The document's file in the content type it was uploaded with, as an attachment.")
      .Summary("Download a document's file, with its own content type")
      .Binary(200, "the file")
      .Errors({{404, "document not found"}, kBusy});
  routes.Add({"GET", "/api/documents/{docId}/meta", kTen}, h, &DocumentHandler::GetMeta)
      .Id("getDocumentMeta")
      .Description(
          "The document's title, type, size and what the model extracted from it, without the "
          "file.")
      .Summary("A document's metadata")
      .Answer<models::Document>(200, "the document")
      .Errors({{404, "document not found"}});
  behind({.method = "DELETE",
          .path = "/api/documents/{docId}",
          .scope = kTen,
          .edits = Edits::kDocument},
         &DocumentHandler::Delete)
      .Id("deleteDocument")
      .Description(
          "Deletes the document and its stored file; the uploader may, and roles that may delete "
          "any document.")
      .Summary("Delete a document and its file (the uploader, or a role that may delete all)")
      .AnswerConst(200, "deleted", "status", R"("deleted")")
      .Errors({{403, "insufficient permissions to delete this document"},
               {404, "document not found"},
               kBusy});
}

}  // namespace handlers
