#include "handlers/versions.hpp"

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"
#include "handlers/helpers.hpp"
#include "handlers/idempotency.hpp"
#include "services/versions.hpp"

namespace handlers {
namespace {

// The writes that change a record that exists; a POST makes one, with its first version.
bool Writes(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "POST";
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The versions an If-Match names: nullopt for "*" (any version), else the canonical texts of
// the strong tags that hold a time; weak and malformed tags are left out, as they match none.
std::optional<std::vector<std::string>> VersionsOf(const std::vector<std::string_view>& values) {
  std::vector<std::string> out;
  for (auto value : values) {
    while (!value.empty()) {
      auto comma = value.find(',');
      auto tag = Trim(value.substr(0, comma));
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      if (tag == "*") return std::nullopt;
      if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"') continue;
      if (auto t = core::ParseRFC3339(tag.substr(1, tag.size() - 2))) {
        out.push_back(core::FormatRFC3339UTC(*t));
      }
    }
  }
  return out;
}

// Holds the status back until the body's first piece, whose updated_at gives the ETag.
class TaggingWriter final : public http::ResponseWriter {
 public:
  explicit TaggingWriter(http::ResponseWriter& inner) : inner_(inner) {}
  http::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  bool Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    if (!sent_) Send(data);
    return inner_.Write(data);
  }
  void Flush() override {
    if (!sent_ && status_ != 0) Send({});
    inner_.Flush();
  }
  void Abort() override { inner_.Abort(); }
  // After the handler: a status without a body goes out now.
  void Finish() {
    if (!sent_ && status_ != 0) Send({});
  }

 private:
  void Send(std::string_view body) {
    sent_ = true;
    if (status_ >= 200 && status_ < 300 &&
        inner_.Header().Get("Content-Type").starts_with("application/json")) {
      if (auto doc = core::json::Parse(body); doc && doc->kind == core::json::Node::Kind::kObject) {
        const auto* at = doc->Find("updated_at");
        if (at && at->kind == core::json::Node::Kind::kString) {
          inner_.Header().Set("ETag", ETagOf(at->text));
        }
      }
    }
    inner_.WriteHeader(status_);
  }

  http::ResponseWriter& inner_;
  int status_ = 0;
  bool sent_ = false;
};

}  // namespace

std::string ETagOf(std::string_view updated_at) {
  std::string tag = "\"";
  tag.append(updated_at).push_back('"');
  return tag;
}

http::Handler WithVersions(http::Handler inner) {
  return [inner = std::move(inner)](http::Request& r, http::ResponseWriter& w) {
    if (Writes(r.method)) {
      const auto values = r.headers.Values("If-Match");
      if (!values.empty()) {
        auto versions = VersionsOf(values);
        if (versions && versions->empty())
          return WriteError(w, 412, services::kChangedBySomeoneElse);
        r.ctx.expected_versions = std::move(versions);
      }
    }
    TaggingWriter tagging(w);
    inner(r, tagging);
    tagging.Finish();
  };
}

void DescribeRequestSafety(Route& route) {
  RouteDoc& doc = route.doc;
  if (TakesIdempotencyKey(route)) {
    doc.RequestHeader("Idempotency-Key",
                      "a key of the client's (1 to 255 visible ASCII characters) that makes a "
                      "retry safe: the first 2xx answer is kept for 24 hours per tenant, user "
                      "and key and answered again to a repeat of the same request")
        .AnswerHeader(201, "Idempotent-Replayed",
                      "\"true\" on the answer kept for an earlier request with the same key")
        .Errors({{400, "invalid Idempotency-Key"},
                 {409, "a request with this idempotency key is still in progress"},
                 {422, "idempotency key reused with a different request"}});
  }
  if (doc.versioned) {
    for (const auto& a : doc.answers) {
      if (a.status >= 200 && a.status < 300 && a.schema) {
        doc.AnswerHeader(a.status, "ETag", "the record's version, for If-Match");
        break;
      }
    }
    if (Writes(route.info.method)) {
      doc.RequestHeader("If-Match",
                        "the ETag the change was made against: the write happens only while "
                        "the record still has that version")
          .Errors({{412, services::kChangedBySomeoneElse}});
    }
  }
}

}  // namespace handlers
