#include "clients/caldav_client.hpp"

#include <fmt/format.h>

#include <pugixml.hpp>

#include "core/base64.hpp"
#include "core/log.hpp"

namespace clients {
namespace {

constexpr std::chrono::milliseconds kCallTimeout{30000};

constexpr std::string_view kCalendarQuery =
    R"(<?xml version="1.0" encoding="utf-8"?>)"
    R"(<C:calendar-query xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">)"
    R"(<D:prop><D:getetag/><C:calendar-data/></D:prop>)"
    R"(<C:filter><C:comp-filter name="VCALENDAR"/></C:filter>)"
    R"(</C:calendar-query>)";

std::string_view LocalName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node Child(const pugi::xml_node& parent, std::string_view local) {
  for (auto c : parent.children()) {
    if (c.type() == pugi::node_element && LocalName(c) == local) return c;
  }
  return {};
}

// The text of an element, its character data and CDATA sections joined.
std::string TextOf(const pugi::xml_node& n) {
  std::string out;
  for (auto c : n.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// "HTTP/1.1 200 OK" names a success.
bool StatusOk(const pugi::xml_node& propstat) {
  auto status = Child(propstat, "status");
  if (!status) return true;
  std::string text = TextOf(status);
  auto sp = text.find(' ');
  return sp != std::string::npos && text.compare(sp + 1, 1, "2") == 0;
}

// Bytes that may not stand in a URL path as they are.
std::string EscapePath(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (c <= 0x20 || c >= 0x7f ||
        std::string_view("\"<>\\^`{|}#?").find(static_cast<char>(c)) != std::string_view::npos) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string BareETag(std::string_view etag) {
  if (etag.starts_with("W/")) etag.remove_prefix(2);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
    etag = etag.substr(1, etag.size() - 2);
  }
  return std::string(etag);
}

core::Result<std::vector<CalDAVObject>> ParseMultistatus(std::string_view xml) {
  pugi::xml_document doc;
  // Default parsing: predefined and numeric entities only; a DOCTYPE is skipped unread.
  auto parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) {
    return core::Fail(core::ErrorKind::kUnavailable,
                      fmt::format("reading multistatus: {}", parsed.description()));
  }
  auto root = doc.document_element();
  if (!root || LocalName(root) != "multistatus") {
    return core::Fail(core::ErrorKind::kUnavailable, "reading multistatus: no multistatus element");
  }
  std::vector<CalDAVObject> out;
  for (auto response : root.children()) {
    if (response.type() != pugi::node_element || LocalName(response) != "response") continue;
    CalDAVObject obj;
    obj.href = TextOf(Child(response, "href"));
    std::optional<std::string> data;
    for (auto propstat : response.children()) {
      if (propstat.type() != pugi::node_element || LocalName(propstat) != "propstat") continue;
      if (!StatusOk(propstat)) continue;
      auto prop = Child(propstat, "prop");
      if (auto etag = Child(prop, "getetag")) obj.etag = BareETag(TextOf(etag));
      if (auto cd = Child(prop, "calendar-data")) data = TextOf(cd);
    }
    if (data && !data->empty()) {
      auto cal = ical::Parse(*data);
      if (cal) {
        obj.calendar = std::move(*cal);
      } else {
        core::log::Warn("CalDAV: unreadable calendar object skipped",
                        {{"href", obj.href}, {"error", cal.error()}});
      }
    }
    out.push_back(std::move(obj));
  }
  return out;
}

core::Result<CalDAVClient> CalDAVClient::Make(std::shared_ptr<HttpClient> http,
                                              std::string_view url, std::string_view username,
                                              std::string_view password) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return core::Fail(core::ErrorKind::kInvalid, "invalid CalDAV URL: missing scheme");
  }
  std::string scheme(url.substr(0, scheme_end));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") {
    return core::Fail(core::ErrorKind::kInvalid,
                      "invalid CalDAV URL: scheme must be http or https");
  }
  std::string_view rest = url.substr(scheme_end + 3);
  auto path_start = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_start);
  if (authority.empty() || authority.find_first_of(" \t\r\n@") != std::string_view::npos) {
    return core::Fail(core::ErrorKind::kInvalid, "invalid CalDAV URL: bad host");
  }
  std::string_view path = path_start == std::string_view::npos ? "/" : rest.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty()) path = "/";

  CalDAVClient c;
  c.http_ = std::move(http);
  c.origin_ = scheme + "://" + std::string(authority);
  c.base_path_ = std::string(path);
  if (c.base_path_.back() != '/') c.base_path_ += '/';
  c.authorization_ =
      "Basic " + core::Base64Encode(std::string(username) + ":" + std::string(password));
  return c;
}

std::string CalDAVClient::Resolve(std::string_view path) const {
  std::string full = path.starts_with('/') ? std::string(path) : base_path_ + std::string(path);
  return origin_ + EscapePath(full);
}

core::Result<HttpResponse> CalDAVClient::Send(HttpRequest req) {
  req.headers.emplace_back("Authorization", authorization_);
  req.timeout = kCallTimeout;
  return http_->Send(req);
}

core::Result<std::optional<std::string>> CalDAVClient::Put(std::string_view path,
                                                           std::string_view ics) {
  HttpRequest req;
  req.method = "PUT";
  req.url = Resolve(path);
  req.headers.emplace_back("Content-Type", "text/calendar; charset=utf-8");
  req.body = std::string(ics);
  auto resp = Send(std::move(req));
  if (!resp) return core::Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return core::Fail(core::ErrorKind::kUnavailable,
                      fmt::format("unexpected status {}", resp->status));
  }
  auto etag = HeaderValue(resp->headers, "ETag");
  if (etag.empty()) return std::optional<std::string>();
  return std::optional<std::string>(BareETag(etag));
}

core::Result<std::vector<CalDAVObject>> CalDAVClient::Query(std::string_view calendar_path) {
  HttpRequest req;
  req.method = "REPORT";
  req.url = Resolve(calendar_path);
  req.headers.emplace_back("Depth", "1");
  req.headers.emplace_back("Content-Type", "application/xml; charset=utf-8");
  req.body = std::string(kCalendarQuery);
  auto resp = Send(std::move(req));
  if (!resp) return core::Fail(resp.error());
  if (resp->status != 207) {
    return core::Fail(core::ErrorKind::kUnavailable,
                      fmt::format("unexpected status {}", resp->status));
  }
  return ParseMultistatus(resp->body);
}

}  // namespace clients
