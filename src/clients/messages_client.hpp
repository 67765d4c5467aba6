#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "clients/http_client.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

// The Messages API of the AI features: one non-streaming "create a message" call per
// operation, over the deployment's own (unguarded) outbound client.
namespace clients {

struct MessagesOptions {
  std::string base_url;  // without a trailing slash; "/v1/messages" is appended
  std::string api_key;   // sent in "x-api-key" only: never logged, never in an error text
  // Each call's own bound; the current core::Cancel's deadline bounds it further.
  std::chrono::milliseconds timeout{120000};
};

// A request body as three pieces sent one after the other, so that a document's Base64
// text (the middle, which needs no JSON escaping) is sent where it lies, not copied into
// one string with the rest.
struct MessagesBody {
  std::string head;
  std::string_view middle;
  std::string tail;
};

// One block of an answer's "content", in order. Only the kinds the system reads carry
// their members; any other type is kept by name and skipped by the readers.
struct ContentBlock {
  std::string type;
  std::string text;        // "text"
  std::string name;        // "tool_use"
  core::json::Node input;  // "tool_use": the call's input as the model gave it
};

// The largest answer read; an answer of the largest token limit used is far smaller.
inline constexpr std::size_t kMaxMessagesAnswerBytes = 4u << 20;
inline constexpr std::string_view kMessagesAPIVersion = "2023-06-01";

class MessagesClient {
 public:
  MessagesClient(std::shared_ptr<HttpClient> http, MessagesOptions options)
      : http_(std::move(http)), options_(std::move(options)) {}

  // Failures: the transport's (kTimeout at the deadline, kUnavailable), an error status
  // ("status 529 (overloaded_error): Overloaded"; kUnavailable for 429, 503 and 529, which
  // pass, kInternal otherwise), or an answer that is not a message ("malformed answer").
  core::Result<std::vector<ContentBlock>> Create(const MessagesBody& body) const;

 private:
  std::shared_ptr<HttpClient> http_;
  MessagesOptions options_;
};

// The content blocks of a Messages API answer body; kInternal "malformed answer: ..." when
// it is not a JSON object with a "content" list of typed blocks.
core::Result<std::vector<ContentBlock>> ParseMessagesAnswer(std::string_view body);

}  // namespace clients
