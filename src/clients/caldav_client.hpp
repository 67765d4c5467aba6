#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/http_client.hpp"
#include "clients/ical.hpp"
#include "core/error.hpp"

namespace clients {

// One object of a calendar-query answer. calendar is empty when the answer carried no
// calendar data for it, or data that does not read as iCalendar.
struct CalDAVObject {
  std::string href;
  std::string etag;  // without quotes
  std::optional<ical::Component> calendar;
};

// The objects of a CalDAV multistatus (RFC 4918) answer. Element names are compared by
// their local part, so any namespace prefix serves; no DTD or external entity is read.
core::Result<std::vector<CalDAVObject>> ParseMultistatus(std::string_view xml);

// An entity tag as stored: without the weak marker and the surrounding quotes.
std::string BareETag(std::string_view etag);

// A calendar collection on a CalDAV server (RFC 4791), spoken to with HTTP basic
// authentication on every request. Paths that start with "/" are taken from the server's
// root, others relative to the path of the base URL.
class CalDAVClient {
 public:
  // Fails (kInvalid) only when the URL is not an http or https URL.
  static core::Result<CalDAVClient> Make(std::shared_ptr<HttpClient> http, std::string_view url,
                                         std::string_view username, std::string_view password);

  // The absolute URL of a path.
  std::string Resolve(std::string_view path) const;

  // Stores a calendar object (PUT, no precondition); the entity tag of the stored object
  // when the server gave one.
  core::Result<std::optional<std::string>> Put(std::string_view path, std::string_view ics);

  // Every object of the collection with its calendar data and entity tag (REPORT
  // calendar-query, Depth 1, filtered to VCALENDAR).
  core::Result<std::vector<CalDAVObject>> Query(std::string_view calendar_path);

 private:
  CalDAVClient() = default;
  core::Result<HttpResponse> Send(HttpRequest req);

  std::shared_ptr<HttpClient> http_;
  std::string origin_;     // scheme://authority
  std::string base_path_;  // ends in "/"
  std::string authorization_;
};

}  // namespace clients
