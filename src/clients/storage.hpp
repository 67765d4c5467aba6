#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/http_client.hpp"
#include "core/error.hpp"
#include "core/file_read.hpp"

// Object storage for document files: the storage service's REST API, or files below a
// directory of the deployment's own. Both keep objects by bucket and path.
namespace clients {

// Receives a downloaded object as it arrives.
class ObjectSink {
 public:
  virtual ~ObjectSink() = default;
  // Once, before the first byte: the store's content type (may be empty) and the object's
  // size when the store tells it.
  virtual core::Status Begin(std::string_view content_type, std::optional<std::uint64_t> size) = 0;
  virtual core::Status Write(std::string_view chunk) = 0;
  // The object's bytes as an open file, `size` bytes from its current offset: a sink that can
  // send a file without reading it overrides this; by default the file is read into Write.
  virtual core::Status WriteFile(int fd, std::uint64_t size) {
    return core::ReadFileInPieces(fd, size,
                                  [this](std::string_view piece) { return Write(piece); });
  }
};

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;
  // Stores the data under the path, replacing an object stored there before.
  virtual core::Status Upload(std::string_view bucket, std::string_view path,
                              std::string_view content_type, BodySource& data) = 0;
  // Streams the object to the sink. A missing object is the error "file not found in
  // storage", given before the sink begins.
  virtual core::Status Download(std::string_view bucket, std::string_view path,
                                ObjectSink& sink) = 0;
  // Removes the objects; paths that hold none are no failure.
  virtual core::Status Delete(std::string_view bucket, const std::vector<std::string>& paths) = 0;
};

// The storage service at base_url ("https://project.example"), authorised with the service
// key; calls end with the current core::Cancel only.
std::shared_ptr<ObjectStore> NewStorageClient(std::shared_ptr<HttpClient> http,
                                              std::string base_url, std::string service_key);

// Objects as files below root/bucket/path, written atomically (temporary file, fsync,
// rename). A path segment that is empty, "." or "..", and any symbolic link on the way, is
// refused, so no object lies outside root.
std::shared_ptr<ObjectStore> NewLocalStorage(std::string root);

// The path with each "/"-separated segment percent-encoded (all but letters, digits and
// "-._~"), so that no character of a segment changes which object a URL addresses.
std::string EncodeObjectPath(std::string_view path);

}  // namespace clients
