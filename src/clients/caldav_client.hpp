#pragma once

#include <cstddef>
#include <functional>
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

// Bounds of the multistatus reader, whatever the answer's size: the text kept of one
// object (its calendar data above all; a larger object is skipped), the nesting of
// elements, the distinct element and attribute names (the parser keeps each one), and one
// piece of markup that the parser must hold whole (a tag with its attributes, a comment).
inline constexpr std::size_t kMaxObjectBytes = 4u << 20;
inline constexpr std::size_t kMaxXmlDepth = 64;
inline constexpr std::size_t kMaxXmlNames = 1000;
inline constexpr std::size_t kMaxMarkupBytes = 1u << 20;

// Reads a CalDAV multistatus (RFC 4918) as its bytes arrive and hands over each object
// when its response element ends, so that nothing but the object at hand is held. Element
// names are compared by their local part, so any namespace prefix serves. No DTD or
// external entity is read, and a document that declares entities is refused.
class MultistatusReader {
 public:
  // Receives each object; an error stops the reading and is the reader's error.
  using Visit = std::function<core::Status(CalDAVObject)>;

  explicit MultistatusReader(Visit visit);
  ~MultistatusReader();
  MultistatusReader(const MultistatusReader&) = delete;
  MultistatusReader& operator=(const MultistatusReader&) = delete;

  // The next bytes of the answer. Failures (kUnavailable for a broken or oversized answer)
  // stay: every later call returns the first.
  core::Status Feed(std::string_view bytes);
  // The end of the answer.
  core::Status Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Every object of a whole multistatus answer, read as MultistatusReader reads it.
core::Result<std::vector<CalDAVObject>> ParseMultistatus(std::string_view xml);

// The parts of a calendar server's URL that the client keeps.
struct CalDAVUrl {
  std::string origin;     // scheme "://" authority, the scheme in lower case
  std::string base_path;  // ends in "/"; query and fragment are dropped
};

// An absolute http or https URL whose host and port a connection can use: a name of
// letters, digits, "-", ".", "_", "~", or an IPv4 or bracketed IPv6 address; a port from 1
// to 65535; no user information. Fails (kInvalid) with the reason alone, such as "port must
// be a number from 1 to 65535", so that callers can say which setting it was.
core::Result<CalDAVUrl> ParseCalDAVUrl(std::string_view url);

// An entity tag as stored: without the weak marker and the surrounding quotes.
std::string BareETag(std::string_view etag);

// A calendar collection on a CalDAV server (RFC 4791), spoken to with HTTP basic
// authentication on every request. Paths that start with "/" are taken from the server's
// root, others relative to the path of the base URL.
class CalDAVClient {
 public:
  // Fails (kInvalid) when ParseCalDAVUrl refuses the URL: "invalid CalDAV URL: ...".
  static core::Result<CalDAVClient> Make(std::shared_ptr<HttpClient> http, std::string_view url,
                                         std::string_view username, std::string_view password);

  // The absolute URL of a path.
  std::string Resolve(std::string_view path) const;

  // Stores a calendar object (PUT, no precondition); the entity tag of the stored object
  // when the server gave one.
  core::Result<std::optional<std::string>> Put(std::string_view path, std::string_view ics);
  // Removes a calendar object (DELETE, no precondition); one already gone counts as removed.
  core::Status Delete(std::string_view path);

  // Every object of the collection with its calendar data and entity tag (REPORT
  // calendar-query, Depth 1, filtered to VCALENDAR), handed to visit as the answer
  // arrives; an answer of any size is read. An error of visit ends the call with it.
  core::Status Query(std::string_view calendar_path, const MultistatusReader::Visit& visit);

 private:
  CalDAVClient() = default;
  core::Result<HttpResponse> Send(HttpRequest req);

  std::shared_ptr<HttpClient> http_;
  std::string origin_;     // scheme://authority
  std::string base_path_;  // ends in "/"
  std::string authorization_;
};

}  // namespace clients
