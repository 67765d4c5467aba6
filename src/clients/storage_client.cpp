#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <limits>

#include "clients/storage.hpp"
#include "core/json.hpp"

namespace clients {
namespace {

using core::ErrorKind;

// Storage calls have no bound of their own: the request's cancel ends them.
constexpr auto kNoOwnTimeout = std::chrono::hours(24);
// Files move in steps of this size.
constexpr std::size_t kTransferStep = 128 * 1024;
// Error bodies are read for the message, up to this much.
constexpr std::size_t kMaxErrorBody = 64 * 1024;

bool IsUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Passes a successful download on and keeps the body of any other answer.
class DownloadSink final : public ResponseSink {
 public:
  explicit DownloadSink(ObjectSink& out) : out_(out) {}

  core::Status Begin(int status, const HeaderList& headers) override {
    status_ = status;
    if (status != 200) return {};
    std::optional<std::uint64_t> size;
    std::string_view cl = HeaderValue(headers, "Content-Length");
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    if (!cl.empty() && ec == std::errc() && end == cl.data() + cl.size()) size = n;
    return out_.Begin(HeaderValue(headers, "Content-Type"), size);
  }

  core::Status Write(std::string_view chunk) override {
    if (status_ == 200) return out_.Write(chunk);
    if (error_body_.size() < kMaxErrorBody) {
      error_body_.append(chunk.substr(0, kMaxErrorBody - error_body_.size()));
    }
    return {};
  }

  int status_ = 0;
  std::string error_body_;

 private:
  ObjectSink& out_;
};

// A status outside the call's successes is the store's failure (kInternal); transport
// failures keep the client's kind (a stalled store is kTimeout).
class StorageClient final : public ObjectStore {
 public:
  StorageClient(std::shared_ptr<HttpClient> http, std::string base_url, std::string key)
      : http_(std::move(http)), base_url_(std::move(base_url)), key_(std::move(key)) {}

  core::Status Upload(std::string_view bucket, std::string_view path, std::string_view content_type,
                      BodySource& data) override {
    HttpRequest req = Base("POST", ObjectUrl(bucket, path));
    req.headers.emplace_back("Content-Type", std::string(content_type));
    req.headers.emplace_back("x-upsert", "true");
    req.body_source = &data;
    req.transfer_buffer_bytes = kTransferStep;
    req.max_response_bytes = kMaxErrorBody;
    auto resp = http_->Send(req);
    if (!resp) return core::Fail(resp.error().Wrap("uploading to storage"));
    if (resp->status == 200 || resp->status == 201) return {};
    return core::Fail(ErrorKind::kInternal, fmt::format("storage upload failed (status {}): {}",
                                                        resp->status, resp->body));
  }

  core::Status Download(std::string_view bucket, std::string_view path, ObjectSink& sink) override {
    HttpRequest req = Base("GET", ObjectUrl(bucket, path));
    req.max_response_bytes = std::numeric_limits<std::size_t>::max();
    req.transfer_buffer_bytes = kTransferStep;
    DownloadSink body(sink);
    req.sink = &body;
    auto resp = http_->Send(req);
    if (!resp) return core::Fail(resp.error().Wrap("downloading from storage"));
    if (resp->status == 200) return {};
    if (resp->status == 404) return core::Fail(ErrorKind::kInternal, "file not found in storage");
    return core::Fail(ErrorKind::kInternal, fmt::format("storage download failed (status {}): {}",
                                                        resp->status, body.error_body_));
  }

  core::Status Delete(std::string_view bucket, const std::vector<std::string>& paths) override {
    core::json::Array prefixes;
    for (const auto& p : paths) prefixes.emplace_back(p);
    auto body = core::json::Encode(core::json::Value(core::json::Object{{"prefixes", prefixes}}));
    if (!body) return core::Fail(ErrorKind::kInternal, "marshaling delete request: invalid text");
    HttpRequest req = Base("DELETE", base_url_ + "/storage/v1/object/" + EncodeObjectPath(bucket));
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(*body);
    req.max_response_bytes = kMaxErrorBody;
    auto resp = http_->Send(req);
    if (!resp) return core::Fail(resp.error().Wrap("deleting from storage"));
    if (resp->status == 200 || resp->status == 204) return {};
    return core::Fail(ErrorKind::kInternal, fmt::format("storage delete failed (status {}): {}",
                                                        resp->status, resp->body));
  }

 private:
  HttpRequest Base(std::string method, std::string url) const {
    HttpRequest req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.headers.emplace_back("Authorization", "Bearer " + key_);
    req.timeout = kNoOwnTimeout;
    return req;
  }

  std::string ObjectUrl(std::string_view bucket, std::string_view path) const {
    return base_url_ + "/storage/v1/object/" + EncodeObjectPath(bucket) + "/" +
           EncodeObjectPath(path);
  }

  std::shared_ptr<HttpClient> http_;
  std::string base_url_;
  std::string key_;
};

}  // namespace

std::string EncodeObjectPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' || IsUnreserved(c)) {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::shared_ptr<ObjectStore> NewStorageClient(std::shared_ptr<HttpClient> http,
                                              std::string base_url, std::string service_key) {
  return std::make_shared<StorageClient>(std::move(http), std::move(base_url),
                                         std::move(service_key));
}

}  // namespace clients
