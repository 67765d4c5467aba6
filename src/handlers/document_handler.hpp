#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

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

// Documents of a case: multipart upload streamed to storage, streamed download, metadata,
// and deletion under the ownership rule.
class DocumentHandler {
 public:
  static void Provide(ServiceRegistry& s);
  // Adds the document routes; uploads, downloads and deletions wait on storage and sit
  // behind the storage bulkhead.
  static void Register(Routes& routes, const ServiceRegistry& s);

  explicit DocumentHandler(std::shared_ptr<services::DocumentService> svc) : svc_(std::move(svc)) {}

  core::Status ListByCase(Call& c);
  core::Status Upload(Call& c);
  core::Status Download(Call& c);
  core::Status GetMeta(Call& c);
  core::Status Delete(Call& c);

 private:
  std::shared_ptr<services::DocumentService> svc_;
};

}  // namespace handlers
