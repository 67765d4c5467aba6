#include "http/http.hpp"

#include <algorithm>

#include "core/file_read.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace http {
namespace {

using core::EqualFoldASCII;

}  // namespace

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFoldASCII(f.first, name)) return true;
  }
  return false;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // The first field of that name takes the value in place; any later ones go.
  auto same = [&](const auto& f) { return EqualFoldASCII(f.first, name); };
  auto first = std::find_if(fields_.begin(), fields_.end(), same);
  if (first == fields_.end()) return Add(name, value);
  first->first.assign(name);
  first->second.assign(value);
  fields_.erase(std::remove_if(first + 1, fields_.end(), same), fields_.end());
}

void Headers::Add(std::string_view name, std::string_view value) {
  // An answer carries about a dozen fields: room for them at once instead of regrowing.
  if (fields_.capacity() == 0) fields_.reserve(kTypicalFields);
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFoldASCII(f.first, name); });
}

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_params) {
    if (k == name) return v;
  }
  return {};
}

namespace {

// Calls fn(key, value) for each "k=v" pair of the raw query until fn returns true.
template <class Fn>
void ForEachQueryPair(std::string_view q, Fn fn) {
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    // Pairs with a semicolon are malformed and skipped, as common servers do.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    std::string key = PercentDecode(pair.substr(0, eq), true);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (fn(key, value)) return;
  }
}

}  // namespace

std::string Request::Query(std::string_view name) const {
  std::string out;
  ForEachQueryPair(raw_query, [&](const std::string& k, std::string_view v) {
    if (k != name) return false;
    out = PercentDecode(v, true);
    return true;
  });
  return out;
}

bool Request::HasQuery(std::string_view name) const {
  bool found = false;
  ForEachQueryPair(raw_query, [&](const std::string& k, std::string_view) {
    found = k == name;
    return found;
  });
  return found;
}

std::optional<std::string> Request::MalformedQueryParameter() const {
  std::optional<std::string> bad;
  ForEachQueryPair(raw_query, [&](const std::string& k, std::string_view v) {
    if (!core::IsStorableText(k)) {
      bad.emplace();
    } else if (!core::IsStorableText(PercentDecode(v, true))) {
      bad = k;
    }
    return bad.has_value();
  });
  return bad;
}

void Request::ExtendDeadline(std::chrono::steady_clock::duration extra) {
  if (extra <= extra.zero() || ctx.cancel.deadline == core::Cancel::Clock::time_point::max()) {
    return;
  }
  ctx.cancel.deadline += extra;
  if (deadline_control != nullptr) deadline_control->Extend(extra);
}

std::expected<std::string, BodyError> Request::ReadBody() { return ReadBody(max_body_bytes); }

std::expected<std::string, BodyError> Request::ReadBody(std::size_t limit) {
  std::string out;
  if (body == nullptr) return out;
  char buf[16384];
  for (;;) {
    auto n = body->Read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) return std::unexpected(BodyError::kTooLarge);
    out.append(buf, *n);
  }
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  auto& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

bool ResponseWriter::WriteFile(int fd, std::uint64_t size) {
  auto copied = core::ReadFileInPieces(fd, size, [this](std::string_view piece) -> core::Status {
    if (!Write(piece)) return core::Fail(core::ErrorKind::kUnavailable, "client went away");
    return {};
  });
  return copied.has_value();
}

void Recorder::WriteHeader(int code) {
  if (wrote_header) return;
  wrote_header = true;
  status = code;
  sent_headers = header_;
}

bool Recorder::Write(std::string_view data) {
  if (!wrote_header) WriteHeader(200);
  body.append(data);
  return true;
}

}  // namespace http
