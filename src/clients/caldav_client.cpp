#include "clients/caldav_client.hpp"

#include <arpa/inet.h>
#include <expat.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <unordered_set>

#include "core/base64.hpp"
#include "core/log.hpp"

namespace clients {
namespace {

constexpr std::chrono::milliseconds kCallTimeout{30000};
// Objects are reconciled while the answer arrives, so the query lasts as long as that work;
// the sync's own deadline bounds it further.
constexpr std::chrono::milliseconds kQueryTimeout{120000};
// Bytes handed to the parser at once, so that the markup bound is checked between them.
constexpr std::size_t kFeedPiece = 64u << 10;

constexpr std::string_view kCalendarQuery =
    R"(<?xml version="1.0" encoding="utf-8"?>)"
    R"(<C:calendar-query xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">)"
    R"(<D:prop><D:getetag/><C:calendar-data/></D:prop>)"
    R"(<C:filter><C:comp-filter name="VCALENDAR"/></C:filter>)"
    R"(</C:calendar-query>)";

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

// The parser's state for one answer. Which element is open is known by depth alone:
// multistatus (1) / response (2) / href, propstat (3) / prop, status (4) / getetag,
// calendar-data (5); of repeated elements the first counts, as in a tree reader.
struct MultistatusReader::State {
  enum class Field { kNone, kHref, kStatus, kETag, kData };

  XML_Parser parser = nullptr;
  Visit visit;
  std::optional<core::Error> failure;
  std::size_t depth = 0;
  std::unordered_set<std::string> names;
  // Bytes fed, and the end of the last event the parser reported: what lies between is
  // markup the parser still holds.
  std::uint64_t fed = 0;
  std::uint64_t consumed = 0;

  // The response at hand.
  bool in_response = false;
  CalDAVObject object;
  std::optional<std::string> data;
  bool href_seen = false;
  std::size_t object_bytes = 0;
  bool oversized = false;
  // Its propstat at hand; what it carries counts only when its status is a success.
  bool in_propstat = false;
  bool prop_seen = false, in_prop = false, status_seen = false;
  bool etag_seen = false, data_seen = false;
  std::optional<std::string> status, etag, prop_data;
  // The text of the field element being read: runs of character data between markup, of
  // which those of white space alone are dropped (CDATA sections are kept).
  Field field = Field::kNone;
  std::size_t field_depth = 0;
  std::string text, run;
  bool in_cdata = false;

  void Stop(core::Error e) {
    if (failure) return;
    failure = std::move(e);
    XML_StopParser(parser, XML_FALSE);
  }
  void StopReading(std::string_view why) {
    Stop(core::Error(core::ErrorKind::kUnavailable, fmt::format("reading multistatus: {}", why)));
  }

  void Mark() {
    auto at = XML_GetCurrentByteIndex(parser);
    if (at >= 0) {
      consumed = std::max<std::uint64_t>(
          consumed, static_cast<std::uint64_t>(at) + XML_GetCurrentByteCount(parser));
    }
  }

  bool Known(std::string_view name) {
    if (names.size() < kMaxXmlNames || names.contains(std::string(name))) {
      names.emplace(name);
      return true;
    }
    StopReading(fmt::format("more than {} distinct names", kMaxXmlNames));
    return false;
  }

  // Ends the run of character data at a piece of markup.
  void EndRun() {
    if (run.empty()) return;
    bool blank = run.find_first_not_of(" \t\r\n") == std::string::npos;
    if (in_cdata || !blank) text += run;
    run.clear();
  }

  void Collect(std::string_view chars) {
    if (oversized || field == Field::kNone || depth != field_depth) return;
    object_bytes += chars.size();
    if (object_bytes > kMaxObjectBytes) {
      oversized = true;
      text.clear();
      run.clear();
      data.reset();
      prop_data.reset();
      return;
    }
    run.append(chars);
  }

  void Open(Field f) {
    field = f;
    field_depth = depth;
    text.clear();
    run.clear();
  }

  void Close() {
    EndRun();
    std::string value = std::move(text);
    text.clear();
    switch (field) {
      case Field::kHref:
        object.href = std::move(value);
        break;
      case Field::kStatus:
        status = std::move(value);
        break;
      case Field::kETag:
        etag = BareETag(value);
        break;
      case Field::kData:
        if (!oversized) prop_data = std::move(value);
        break;
      case Field::kNone:
        break;
    }
    field = Field::kNone;
  }

  // "HTTP/1.1 200 OK" names a success; so does no status at all.
  bool StatusOk() const {
    if (!status) return true;
    auto sp = status->find(' ');
    return sp != std::string::npos && status->compare(sp + 1, 1, "2") == 0;
  }

  void StartElement(std::string_view name) {
    EndRun();
    if (++depth > kMaxXmlDepth) {
      return StopReading(fmt::format("elements nested deeper than {}", kMaxXmlDepth));
    }
    auto colon = name.find(':');
    std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
    if (depth == 1) {
      if (local != "multistatus") StopReading("no multistatus element");
    } else if (depth == 2 && local == "response") {
      in_response = true;
      object = CalDAVObject();
      data.reset();
      href_seen = false;
      object_bytes = 0;
      oversized = false;
    } else if (depth == 3 && in_response) {
      if (local == "href" && !href_seen) {
        href_seen = true;
        Open(Field::kHref);
      } else if (local == "propstat") {
        in_propstat = true;
        prop_seen = status_seen = etag_seen = data_seen = false;
        status.reset();
        etag.reset();
        prop_data.reset();
      }
    } else if (depth == 4 && in_propstat) {
      if (local == "prop" && !prop_seen) {
        prop_seen = in_prop = true;
      } else if (local == "status" && !status_seen) {
        status_seen = true;
        Open(Field::kStatus);
      }
    } else if (depth == 5 && in_prop) {
      if (local == "getetag" && !etag_seen) {
        etag_seen = true;
        Open(Field::kETag);
      } else if (local == "calendar-data" && !data_seen) {
        data_seen = true;
        Open(Field::kData);
      }
    }
  }

  void EndElement() {
    EndRun();
    if (field != Field::kNone && depth == field_depth) Close();
    if (depth == 4) {
      in_prop = false;
    } else if (depth == 3 && in_propstat) {
      in_propstat = false;
      if (StatusOk()) {
        if (etag) object.etag = std::move(*etag);
        if (prop_data) data = std::move(*prop_data);
      }
    } else if (depth == 2 && in_response) {
      in_response = false;
      EndResponse();
    }
    --depth;
  }

  void EndResponse() {
    if (oversized) {
      core::log::Warn("CalDAV: calendar object over the size bound skipped",
                      {{"href", object.href}, {"bound", std::int64_t(kMaxObjectBytes)}});
      object = CalDAVObject();
      data.reset();
      return;
    }
    if (data && !data->empty()) {
      auto cal = ical::Parse(*data);
      if (cal) {
        object.calendar = std::move(*cal);
      } else {
        core::log::Warn("CalDAV: unreadable calendar object skipped",
                        {{"href", object.href}, {"error", cal.error()}});
      }
    }
    data.reset();
    if (auto done = visit(std::move(object)); !done) Stop(done.error());
    object = CalDAVObject();
  }

  // The parser's callbacks. After a stop the parser may still report the event at hand.
  static State& Of(void* p) { return *static_cast<State*>(p); }
  static void OnStart(void* p, const XML_Char* name, const XML_Char** atts) {
    State& s = Of(p);
    s.Mark();
    if (s.failure || !s.Known(name)) return;
    for (const XML_Char** a = atts; *a; a += 2) {
      if (!s.Known(*a)) return;
    }
    s.StartElement(name);
  }
  static void OnEnd(void* p, const XML_Char*) {
    State& s = Of(p);
    s.Mark();
    if (!s.failure) s.EndElement();
  }
  static void OnText(void* p, const XML_Char* chars, int len) {
    State& s = Of(p);
    s.Mark();
    if (!s.failure) s.Collect(std::string_view(chars, static_cast<std::size_t>(len)));
  }
  static void OnCdataStart(void* p) {
    State& s = Of(p);
    s.Mark();
    s.EndRun();
    s.in_cdata = true;
  }
  static void OnCdataEnd(void* p) {
    State& s = Of(p);
    s.Mark();
    s.EndRun();
    s.in_cdata = false;
  }
  // Comments and processing instructions end a run of text, as any markup does.
  static void OnComment(void* p, const XML_Char*) {
    State& s = Of(p);
    s.Mark();
    s.EndRun();
  }
  static void OnInstruction(void* p, const XML_Char*, const XML_Char*) {
    State& s = Of(p);
    s.Mark();
    s.EndRun();
  }
  // Whatever else the parser meets: the XML declaration, the document type.
  static void OnOther(void* p, const XML_Char*, int) { Of(p).Mark(); }
  // An entity declared in a document type could expand to anything: refused.
  static void OnEntity(void* p, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                       const XML_Char*, const XML_Char*, const XML_Char*) {
    Of(p).StopReading("entity declarations are not accepted");
  }

  core::Status Parse(const char* bytes, std::size_t n, bool last) {
    if (failure) return core::Fail(*failure);
    fed += n;
    if (XML_Parse(parser, bytes, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) !=
        XML_STATUS_OK) {
      if (!failure) StopReading(XML_ErrorString(XML_GetErrorCode(parser)));
      return core::Fail(*failure);
    }
    if (fed - consumed > kMaxMarkupBytes) {
      StopReading(fmt::format("markup larger than {} bytes", kMaxMarkupBytes));
      return core::Fail(*failure);
    }
    return {};
  }
};

MultistatusReader::MultistatusReader(Visit visit) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.visit = std::move(visit);
  // Names are taken as written (prefix and all), and the text as UTF-8 whatever it declares.
  s.parser = XML_ParserCreate("UTF-8");
  XML_SetUserData(s.parser, &s);
  XML_SetElementHandler(s.parser, &State::OnStart, &State::OnEnd);
  XML_SetCharacterDataHandler(s.parser, &State::OnText);
  XML_SetCdataSectionHandler(s.parser, &State::OnCdataStart, &State::OnCdataEnd);
  XML_SetCommentHandler(s.parser, &State::OnComment);
  XML_SetProcessingInstructionHandler(s.parser, &State::OnInstruction);
  XML_SetEntityDeclHandler(s.parser, &State::OnEntity);
  // Also keeps references to entities of a document type unexpanded.
  XML_SetDefaultHandler(s.parser, &State::OnOther);
  XML_SetParamEntityParsing(s.parser, XML_PARAM_ENTITY_PARSING_NEVER);
}

MultistatusReader::~MultistatusReader() {
  if (state_->parser) XML_ParserFree(state_->parser);
}

core::Status MultistatusReader::Feed(std::string_view bytes) {
  if (!state_->parser) {
    return core::Fail(core::ErrorKind::kInternal, "reading multistatus: no parser");
  }
  do {
    std::size_t n = std::min(bytes.size(), kFeedPiece);
    if (auto done = state_->Parse(bytes.data(), n, false); !done) return done;
    bytes.remove_prefix(n);
  } while (!bytes.empty());
  return {};
}

core::Status MultistatusReader::Finish() {
  if (!state_->parser) {
    return core::Fail(core::ErrorKind::kInternal, "reading multistatus: no parser");
  }
  return state_->Parse(nullptr, 0, true);
}

core::Result<std::vector<CalDAVObject>> ParseMultistatus(std::string_view xml) {
  std::vector<CalDAVObject> out;
  MultistatusReader reader([&](CalDAVObject obj) -> core::Status {
    out.push_back(std::move(obj));
    return {};
  });
  if (auto fed = reader.Feed(xml); !fed) return core::Fail(fed.error());
  if (auto done = reader.Finish(); !done) return core::Fail(done.error());
  return out;
}

core::Result<CalDAVUrl> ParseCalDAVUrl(std::string_view url) {
  auto invalid = [](std::string why) {
    return core::Fail(core::ErrorKind::kInvalid, std::move(why));
  };
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return invalid("missing scheme");
  std::string scheme(url.substr(0, scheme_end));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return invalid("scheme must be http or https");
  std::string_view rest = url.substr(scheme_end + 3);
  auto path_start = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_start);
  if (authority.find('@') != std::string_view::npos) {
    return invalid("user information is not allowed");
  }
  std::string_view port;
  bool has_port = false;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid("unclosed IPv6 address");
    std::string literal(authority.substr(1, close - 1));
    in6_addr addr{};
    if (::inet_pton(AF_INET6, literal.c_str(), &addr) != 1) return invalid("invalid IPv6 address");
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return invalid("invalid host");
    has_port = !after.empty();
    if (has_port) port = after.substr(1);
  } else {
    auto colon = authority.find(':');
    std::string_view host = authority.substr(0, colon);
    has_port = colon != std::string_view::npos;
    if (has_port) port = authority.substr(colon + 1);
    if (host.empty()) return invalid("missing host");
    for (char c : host) {
      bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!alnum && std::string_view("-._~").find(c) == std::string_view::npos) {
        return invalid("invalid host");
      }
    }
  }
  if (has_port) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || port.front() < '0' || port.front() > '9' || ec != std::errc() ||
        end != port.data() + port.size() || value < 1 || value > 65535) {
      return invalid("port must be a number from 1 to 65535");
    }
  }
  std::string_view path = path_start == std::string_view::npos ? "/" : rest.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  CalDAVUrl out;
  out.origin = scheme + "://" + std::string(authority);
  out.base_path = path.empty() ? "/" : std::string(path);
  if (out.base_path.back() != '/') out.base_path += '/';
  return out;
}

core::Result<CalDAVClient> CalDAVClient::Make(std::shared_ptr<HttpClient> http,
                                              std::string_view url, std::string_view username,
                                              std::string_view password) {
  auto parsed = ParseCalDAVUrl(url);
  if (!parsed) return core::Fail(parsed.error().Wrap("invalid CalDAV URL"));
  CalDAVClient c;
  c.http_ = std::move(http);
  c.origin_ = std::move(parsed->origin);
  c.base_path_ = std::move(parsed->base_path);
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
  return http_->Send(req);
}

core::Result<std::optional<std::string>> CalDAVClient::Put(std::string_view path,
                                                           std::string_view ics) {
  HttpRequest req;
  req.method = "PUT";
  req.url = Resolve(path);
  req.headers.emplace_back("Content-Type", "text/calendar; charset=utf-8");
  req.body = std::string(ics);
  req.timeout = kCallTimeout;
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

core::Status CalDAVClient::Delete(std::string_view path) {
  HttpRequest req;
  req.method = "DELETE";
  req.url = Resolve(path);
  req.timeout = kCallTimeout;
  auto resp = Send(std::move(req));
  if (!resp) return core::Fail(resp.error());
  if ((resp->status < 200 || resp->status > 299) && resp->status != 404) {
    return core::Fail(core::ErrorKind::kUnavailable,
                      fmt::format("unexpected status {}", resp->status));
  }
  return {};
}

namespace {

// Feeds the answer to the reader when it is a multistatus; any other status ends the call.
class MultistatusSink final : public ResponseSink {
 public:
  explicit MultistatusSink(MultistatusReader& reader) : reader_(reader) {}
  core::Status Begin(int status, const HeaderList&) override {
    if (status == 207) return {};
    return core::Fail(core::ErrorKind::kUnavailable, fmt::format("unexpected status {}", status));
  }
  core::Status Write(std::string_view chunk) override { return reader_.Feed(chunk); }

 private:
  MultistatusReader& reader_;
};

}  // namespace

core::Status CalDAVClient::Query(std::string_view calendar_path,
                                 const MultistatusReader::Visit& visit) {
  MultistatusReader reader(visit);
  MultistatusSink sink(reader);
  HttpRequest req;
  req.method = "REPORT";
  req.url = Resolve(calendar_path);
  req.headers.emplace_back("Depth", "1");
  req.headers.emplace_back("Content-Type", "application/xml; charset=utf-8");
  req.body = std::string(kCalendarQuery);
  req.sink = &sink;
  // The reader's bounds hold memory whatever the size; the time-out bounds the rest.
  req.max_response_bytes = std::numeric_limits<std::size_t>::max();
  req.timeout = kQueryTimeout;
  auto resp = Send(std::move(req));
  if (!resp) return core::Fail(resp.error());
  return reader.Finish();
}

}  // namespace clients
