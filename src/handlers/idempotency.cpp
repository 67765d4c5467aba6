#include "handlers/idempotency.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "core/context.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "handlers/helpers.hpp"
#include "jobs/periodic_task.hpp"
#include "jobs/registry.hpp"
#include "services/idempotency_service.hpp"

namespace handlers {
namespace {

constexpr std::string_view kHeader = "Idempotency-Key";
constexpr std::size_t kMaxKeyLength = 255;
// Answers of creating requests are records; one larger than this is not kept.
constexpr std::size_t kMaxStoredBody = 1u << 20;
// A repeat of a streamed request is read whole to be compared; uploads are smaller.
constexpr std::size_t kMaxStreamedCompare = 64u << 20;
// What the key's own statements after the handler may take, whatever the request's
// deadline: a client gone after its invoice was made must still find the answer kept.
constexpr auto kBookkeepingTime = std::chrono::seconds(5);

// The key as sent: visible ASCII, also as a quoted string; nullopt when malformed.
std::optional<std::string> ParseKey(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  if (v.empty() || v.size() > kMaxKeyLength) return std::nullopt;
  for (char ch : v) {
    if (ch <= 0x20 || ch >= 0x7f || ch == '"') return std::nullopt;
  }
  return std::string(v);
}

// The fingerprint's first line: the same body to another route is another request.
std::string RequestLine(const http::Request& r) { return r.method + " " + r.target + "\n"; }

// A body read ahead of the handler, given to it again, with the read's failure at its end.
class ReplayBody final : public http::BodyReader {
 public:
  ReplayBody(std::string data, std::optional<http::BodyError> error)
      : data_(std::move(data)), error_(error) {}
  std::expected<std::size_t, http::BodyError> Read(char* buf, std::size_t n) override {
    if (pos_ == data_.size()) {
      if (error_) return std::unexpected(*error_);
      return 0;
    }
    n = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  std::optional<http::BodyError> error_;
};

// A streamed body hashed as the handler reads it.
class HashingBody final : public http::BodyReader {
 public:
  HashingBody(http::BodyReader* inner, core::crypto::Sha256& hash) : inner_(inner), hash_(hash) {}
  std::expected<std::size_t, http::BodyError> Read(char* buf, std::size_t n) override {
    if (inner_ == nullptr) return 0;
    auto got = inner_->Read(buf, n);
    if (!got) {
      failed_ = true;
      return got;
    }
    if (*got == 0) ended_ = true;
    hash_.Update({buf, *got});
    return got;
  }
  bool ended() const { return ended_ || inner_ == nullptr; }
  bool failed() const { return failed_; }

 private:
  http::BodyReader* inner_;
  core::crypto::Sha256& hash_;
  bool ended_ = false;
  bool failed_ = false;
};

// Passes the answer on and keeps what a retry is to be answered.
class KeepingWriter final : public http::ResponseWriter {
 public:
  explicit KeepingWriter(http::ResponseWriter& inner) : inner_(inner) {}
  http::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
    inner_.WriteHeader(status);
  }
  bool Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    if (body_.size() + data.size() <= kMaxStoredBody) {
      body_.append(data);
    } else {
      too_large_ = true;
    }
    return inner_.Write(data);
  }
  void Flush() override { inner_.Flush(); }
  void Abort() override {
    aborted_ = true;
    inner_.Abort();
  }

  // The answer to keep; nullopt when it is not one (a failure, a cut-off or oversized body).
  std::optional<services::StoredAnswer> Kept() const {
    if (status_ < 200 || status_ > 299 || aborted_ || too_large_) return std::nullopt;
    const auto& h = inner_.Header();
    return services::StoredAnswer{status_, std::string(h.Get("Content-Type")),
                                  std::string(h.Get("Location")), std::string(h.Get("ETag")),
                                  body_};
  }
  int status() const { return status_; }

 private:
  http::ResponseWriter& inner_;
  int status_ = 0;
  std::string body_;
  bool too_large_ = false;
  bool aborted_ = false;
};

void Replay(http::ResponseWriter& w, const services::StoredAnswer& a) {
  auto& h = w.Header();
  if (!a.content_type.empty()) h.Set("Content-Type", a.content_type);
  if (!a.location.empty()) h.Set("Location", a.location);
  if (!a.etag.empty()) h.Set("ETag", a.etag);
  h.Set("Idempotent-Replayed", "true");
  w.WriteHeader(a.status);
  if (!a.body.empty()) w.Write(a.body);
}

void Answer(http::ResponseWriter& w, std::unexpected<core::Error> e) { WriteError(w, e.error()); }

// The answer to a key held by another request, given this request's fingerprint.
void AnswerHeld(http::ResponseWriter& w, const services::KeyHeld& held,
                const std::string& fingerprint) {
  if (held.fingerprint && *held.fingerprint != fingerprint) {
    core::log::Info("idempotency key reused with a different request");
    return WriteError(w, 422, "idempotency key reused with a different request");
  }
  if (!held.answer) {
    w.Header().Set("Retry-After", "1");
    return WriteError(w, 409, "a request with this idempotency key is still in progress");
  }
  core::log::Info("idempotent answer replayed", {{"status", held.answer->status}});
  Replay(w, *held.answer);
}

// Reads what is left of a streamed body into hash, at most limit bytes; false when the body
// did not end within it or could not be read.
bool Drain(http::BodyReader& body, core::crypto::Sha256& hash, std::size_t limit) {
  char buf[16384];
  std::size_t read = 0;
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) return false;
    if (*n == 0) return true;
    read += *n;
    if (read > limit) return false;
    hash.Update({buf, *n});
  }
}

}  // namespace

bool TakesIdempotencyKey(const Route& route) {
  if (route.info.method != "POST" || route.info.scope != Scope::kTenant) return false;
  return std::any_of(route.doc.answers.begin(), route.doc.answers.end(),
                     [](const AnswerDoc& a) { return a.status == 201; });
}

std::chrono::seconds IdempotencyLease(const RouteInfo& info, std::chrono::milliseconds timeout) {
  if (info.streams_body) return std::chrono::minutes(15);
  return std::max<std::chrono::seconds>(
      std::chrono::seconds(60), 2 * std::chrono::duration_cast<std::chrono::seconds>(timeout));
}

http::Handler WithIdempotency(std::shared_ptr<services::IdempotencyService> keys, bool streams_body,
                              std::chrono::seconds lease, http::Handler inner) {
  return [keys = std::move(keys), streams_body, lease, inner = std::move(inner)](
             http::Request& r, http::ResponseWriter& w) {
    const auto values = r.headers.Values(kHeader);
    const auto user = core::UserFromContext(r.ctx);
    const auto tenant = core::TenantFromContext(r.ctx);
    if (values.empty() || !user || !tenant) return inner(r, w);
    auto key = values.size() == 1 ? ParseKey(values.front()) : std::nullopt;
    if (!key) return WriteError(w, 400, "invalid Idempotency-Key");
    const services::IdempotencyScope scope{*tenant, *user, std::move(*key)};

    core::crypto::Sha256 hash;
    hash.Update(RequestLine(r));
    std::optional<std::string> fingerprint;
    std::optional<ReplayBody> replay;
    if (!streams_body) {
      auto body = r.ReadBody();
      if (body) hash.Update(*body);
      fingerprint = hash.HexDigest();
      replay.emplace(body ? std::move(*body) : std::string(),
                     body ? std::nullopt : std::optional(body.error()));
      r.body = &*replay;
    }
    if (fingerprint && fingerprint->empty()) {
      return Answer(w, InternalError("hashing request body",
                                     core::Error(core::ErrorKind::kInternal, "digest failed")));
    }

    auto claim = keys->Claim(scope, fingerprint, core::DefaultClock().Now(), lease);
    if (!claim && claim.error().kind() == core::ErrorKind::kConflict) {
      // Released and taken again while this request looked: another one runs under the key.
      return AnswerHeld(w, services::KeyHeld{}, {});
    }
    if (!claim) return Answer(w, Failed(claim.error(), {.log = "failed to claim idempotency key"}));
    if (auto* held = std::get_if<services::KeyHeld>(&*claim)) {
      if (!fingerprint) {
        // A streamed repeat: its own body decides whether it is the same request.
        if (held->answer && (r.body == nullptr || Drain(*r.body, hash, kMaxStreamedCompare))) {
          fingerprint = hash.HexDigest();
        } else {
          fingerprint = std::string();
        }
      }
      return AnswerHeld(w, *held, *fingerprint);
    }
    const core::Uuid claimed = std::get<services::KeyClaimed>(*claim).claim;

    KeepingWriter keeping(w);
    std::optional<HashingBody> hashing;
    if (streams_body) {
      hashing.emplace(r.body, hash);
      r.body = &*hashing;
    }
    inner(r, keeping);

    auto kept = keeping.Kept();
    if (kept && hashing) {
      // The fingerprint of an upload is known once its body is read to the end.
      if (!hashing->failed() && (hashing->ended() || Drain(*hashing, hash, 1u << 20))) {
        fingerprint = hash.HexDigest();
      } else {
        kept.reset();
      }
    }
    core::Cancel own;
    own.deadline = core::Cancel::Clock::now() + kBookkeepingTime;
    core::ScopedCancel bookkeeping(own);
    if (kept) {
      if (auto done = keys->Complete(scope, claimed, fingerprint, *kept); !done) {
        core::log::Error("failed to keep idempotent answer",
                         {{"error", done.error()}, {"status", keeping.status()}});
      }
      return;
    }
    if (auto done = keys->Release(scope, claimed); !done) {
      core::log::Error("failed to release idempotency key", {{"error", done.error()}});
    }
  };
}

void IdempotencyModule::Provide(ServiceRegistry& s) {
  s.Provide<services::IdempotencyService, db::Pool>();
}

void IdempotencyModule::AddJobs(jobs::Registry& jobs, const ServiceRegistry& s) {
  auto keys = s.Get<services::IdempotencyService>();
  if (!keys) return;
  jobs.Add(std::make_shared<jobs::PeriodicTask>(
      jobs::TaskOptions{.name = "idempotency_cleanup",
                        .period = std::chrono::minutes(10),
                        .bound = std::chrono::minutes(1),
                        .first_delay = std::chrono::minutes(1)},
      [keys](core::Clock::TimePoint now) -> core::Status {
        auto removed = keys->RemoveExpired(now);
        if (!removed) return std::unexpected(removed.error());
        if (*removed > 0) core::log::Info("expired idempotency keys removed", {{"rows", *removed}});
        return {};
      }));
}

}  // namespace handlers
