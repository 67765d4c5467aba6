#include "core/context.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace core {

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
