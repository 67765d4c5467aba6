#include "clients/messages_client.hpp"

#include <algorithm>
#include <cstring>

namespace clients {
namespace {

using core::ErrorKind;
using Kind = core::json::Node::Kind;

// An error text of the peer is kept short in logs.
constexpr std::size_t kMaxErrorText = 300;

// Sends head, middle and tail in turn.
class PiecesSource final : public BodySource {
 public:
  explicit PiecesSource(const MessagesBody& body)
      : pieces_{std::string_view(body.head), body.middle, std::string_view(body.tail)} {}

  core::Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::size_t done = 0;
    while (done < n && piece_ < 3) {
      std::string_view p = pieces_[piece_].substr(offset_);
      std::size_t take = std::min(p.size(), n - done);
      if (take > 0) std::memcpy(buf + done, p.data(), take);  // an empty piece may have no data
      done += take;
      offset_ += take;
      if (offset_ == pieces_[piece_].size()) {
        ++piece_;
        offset_ = 0;
      }
    }
    return done;
  }

 private:
  std::string_view pieces_[3];
  std::size_t piece_ = 0;
  std::size_t offset_ = 0;
};

core::Error Malformed(std::string_view what) {
  return core::Error(ErrorKind::kInternal, "malformed answer: " + std::string(what));
}

// "status 400 (invalid_request_error): <message>" from an error answer, the key blanked
// should the peer echo it.
core::Error StatusError(int status, std::string_view body, std::string_view key) {
  std::string text = "status " + std::to_string(status);
  if (auto root = core::json::Parse(body); root && root->kind == Kind::kObject) {
    if (const auto* err = root->Find("error"); err && err->kind == Kind::kObject) {
      const auto* type = err->Find("type");
      const auto* message = err->Find("message");
      if (type && type->kind == Kind::kString) text += " (" + type->text + ")";
      if (message && message->kind == Kind::kString) {
        std::size_t cut = std::min(message->text.size(), kMaxErrorText);
        // Not inside a UTF-8 sequence.
        while (cut < message->text.size() && cut > 0 &&
               (static_cast<unsigned char>(message->text[cut]) & 0xC0) == 0x80) {
          --cut;
        }
        text += ": " + message->text.substr(0, cut);
      }
    }
  }
  if (!key.empty()) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
      text.replace(at, key.size(), "[redacted]");
    }
  }
  bool passing = status == 429 || status == 503 || status == 529;
  return core::Error(passing ? ErrorKind::kUnavailable : ErrorKind::kInternal, std::move(text));
}

}  // namespace

core::Result<std::vector<ContentBlock>> ParseMessagesAnswer(std::string_view body) {
  auto root = core::json::Parse(body);
  if (!root) return core::Fail(Malformed("not JSON"));
  if (root->kind != Kind::kObject) return core::Fail(Malformed("not an object"));
  const auto* content = root->Find("content");
  if (!content || content->kind != Kind::kArray) return core::Fail(Malformed("no content list"));
  std::vector<ContentBlock> out;
  out.reserve(content->items.size());
  for (const auto& item : content->items) {
    if (item.kind != Kind::kObject) return core::Fail(Malformed("a content block is no object"));
    const auto* type = item.Find("type");
    if (!type || type->kind != Kind::kString) {
      return core::Fail(Malformed("a content block without a type"));
    }
    ContentBlock block;
    block.type = type->text;
    if (block.type == "text") {
      const auto* text = item.Find("text");
      if (!text || text->kind != Kind::kString) {
        return core::Fail(Malformed("a text block without text"));
      }
      block.text = text->text;
    } else if (block.type == "tool_use") {
      const auto* name = item.Find("name");
      if (!name || name->kind != Kind::kString) {
        return core::Fail(Malformed("a tool call without a name"));
      }
      block.name = name->text;
      if (const auto* input = item.Find("input")) block.input = *input;
    }
    out.push_back(std::move(block));
  }
  return out;
}

core::Result<std::vector<ContentBlock>> MessagesClient::Create(const MessagesBody& body) const {
  PiecesSource source(body);
  HttpRequest req;
  req.method = "POST";
  req.url = options_.base_url + "/v1/messages";
  req.headers = {{"x-api-key", options_.api_key},
                 {"anthropic-version", std::string(kMessagesAPIVersion)},
                 {"content-type", "application/json"}};
  req.body_source = &source;
  req.body_size = body.head.size() + body.middle.size() + body.tail.size();
  req.timeout = options_.timeout;
  req.max_response_bytes = kMaxMessagesAnswerBytes;
  auto resp = http_->Send(req);
  if (!resp) return core::Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return core::Fail(StatusError(resp->status, resp->body, options_.api_key));
  }
  return ParseMessagesAnswer(resp->body);
}

}  // namespace clients
