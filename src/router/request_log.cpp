#include <chrono>

#include "core/log.hpp"
#include "router/router.hpp"

namespace router {
namespace {

// Records the status a handler writes; a handler that never calls WriteHeader has 200.
class StatusWriter final : public http::ResponseWriter {
 public:
  explicit StatusWriter(http::ResponseWriter& inner) : inner_(inner) {}
  http::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int code) override {
    status_ = code;
    inner_.WriteHeader(code);
  }
  bool Write(std::string_view data) override { return inner_.Write(data); }
  void Flush() override { inner_.Flush(); }
  int status() const { return status_; }

 private:
  http::ResponseWriter& inner_;
  int status_ = 200;
};

}  // namespace

http::Handler RequestLogger(http::Handler next) {
  return [next = std::move(next)](http::Request& r, http::ResponseWriter& w) {
    // Health checks come every few seconds from balancers and orchestrators.
    if (r.path == "/health" || r.path.starts_with("/health/")) {
      next(r, w);
      return;
    }
    StatusWriter sw(w);
    auto start = std::chrono::steady_clock::now();
    next(r, sw);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    core::log::Info("request", {{"method", r.method},
                                {"path", r.path},
                                {"status", sw.status()},
                                {"duration_ms", static_cast<long long>(ms)}});
  };
}

}  // namespace router
