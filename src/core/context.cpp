#include "core/context.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace core {
namespace {

thread_local const RequestContext* current_request = nullptr;

bool IsRequestIdChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == ':' || c == '+' || c == '/' || c == '=';
}

}  // namespace

bool IsSaneRequestId(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestIdBytes) return false;
  return std::all_of(id.begin(), id.end(), IsRequestIdChar);
}

std::string RequestIdFrom(std::string_view client_id) {
  if (IsSaneRequestId(client_id)) return std::string(client_id);
  return Uuid::NewV4().ToString();
}

const RequestContext* CurrentRequest() { return current_request; }

ScopedRequest::ScopedRequest(const RequestContext& ctx) : previous_(current_request) {
  current_request = &ctx;
}
ScopedRequest::~ScopedRequest() { current_request = previous_; }

std::string CleanHeaderText(std::string_view text, std::size_t max_bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(std::min(text.size(), max_bytes));
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = Utf8SequenceLength(text, i);
    std::string_view piece = n == 0 || text[i] == '\0' ? kReplacement : text.substr(i, n);
    if (out.size() + piece.size() > max_bytes) break;
    out.append(piece);
    i += n == 0 ? 1 : n;
  }
  return out;
}

RequestContext ContextWithRequestInfo(RequestContext ctx, std::string_view ip,
                                      std::string_view user_agent) {
  ctx.ip_address = CleanHeaderText(ip, kMaxClientAddressBytes);
  ctx.user_agent = CleanHeaderText(user_agent, kMaxUserAgentBytes);
  return ctx;
}

}  // namespace core
