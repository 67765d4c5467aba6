#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/config.hpp"
#include "http/http.hpp"
#include "services/document_service.hpp"

namespace handlers {

struct Call;

class Routes;
class ServiceRegistry;

// The file name of a download's Content-Disposition: every code point below U+0020, the
// double quote, the slash and the backslash become "_"; a malformed UTF-8 byte sequence
// becomes U+FFFD; everything else is kept.
std::string SanitizeFilename(std::string_view title);
// The download's file name: the sanitised title, followed by the stored file's extension
// (".pdf") unless the title already ends with it, so that a title "Klage" of
// "Klageschrift.pdf" saves as "Klage.pdf".
std::string DownloadFilename(std::string_view title, std::string_view extension);
// The Content-Disposition of a download named filename (SanitizeFilename's output): the
// name as it is in filename, and for a name beyond ASCII also in filename* (RFC 6266, 8187).
std::string AttachmentDisposition(std::string_view filename);

// Documents of a case: multipart upload streamed to storage, streamed download, metadata,
// and deletion under the ownership rule.
class DocumentHandler {
 public:
  static void Provide(ServiceRegistry& s);
  // Adds the document routes; uploads, downloads and deletions wait on storage and sit
  // behind the storage bulkhead.
  static void Register(Routes& routes, const ServiceRegistry& s);

  explicit DocumentHandler(std::shared_ptr<services::DocumentService> svc,
                           bool storage_configured = true)
      : svc_(std::move(svc)), storage_configured_(storage_configured) {}

  core::Status ListByCase(Call& c);
  core::Status Upload(Call& c);
  core::Status Download(Call& c);
  core::Status GetMeta(Call& c);
  core::Status Delete(Call& c);

 private:
  std::shared_ptr<services::DocumentService> svc_;
  bool storage_configured_;
};

// Whether the settings name a store for document files (SUPABASE_URL or STORAGE_DIR).
bool StorageConfigured(const core::Config& c);

}  // namespace handlers
