// The pieces of calendar synchronisation that need no server: iCalendar text, the
// multistatus reader, UIDs and paths, the pushed objects, the settings member.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "clients/caldav_client.hpp"
#include "clients/ical.hpp"
#include "services/caldav_service.hpp"

namespace {

namespace ical = clients::ical;
using namespace std::chrono_literals;

TEST(ICalText, EscapesAndReadsBackEveryTextValue) {
  struct Case {
    std::string text, wire;
  } cases[] = {
      {"plain", "plain"},
      {"a,b;c\\d", "a\\,b\\;c\\\\d"},
      {"line\nnext", "line\\nnext"},
      {"crlf\r\nnext", "crlf\\nnext"},
      {"cr\rnext", "cr\\nnext"},
      {"ümlaut: colon", "ümlaut: colon"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ical::EscapeText(c.text), c.wire) << c.text;
    EXPECT_EQ(ical::UnescapeText(c.wire), ical::NormalizeLineBreaks(c.text)) << c.wire;
  }
  // Readers keep what a sloppy writer meant.
  EXPECT_EQ(ical::UnescapeText("\\N upper, \\x unknown, trailing \\"),
            "\n upper, x unknown, trailing ");
}

TEST(ICalText, FoldsLongLinesWithoutSplittingCharactersAndUnfoldsThem) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "Überprüfung €";  // 2- and 3-byte sequences
  ical::Writer w;
  w.Begin("VCALENDAR").Begin("VTODO").Text("SUMMARY", text).End("VTODO").End("VCALENDAR");
  const std::string& out = w.str();
  std::size_t lines = 0;
  for (std::size_t pos = 0; pos < out.size();) {
    auto end = out.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    std::string_view line(out.data() + pos, end - pos);
    EXPECT_LE(line.size(), 75u);
    // No line starts inside a multi-byte sequence (after the folding space).
    std::string_view body = line.starts_with(' ') ? line.substr(1) : line;
    ASSERT_FALSE(body.empty());
    EXPECT_NE(static_cast<unsigned char>(body[0]) & 0xC0, 0x80) << line;
    ++lines;
    pos = end + 2;
  }
  EXPECT_GT(lines, 10u);
  auto parsed = ical::Parse(out);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->components.at(0).Text("SUMMARY"), text);
}

TEST(ICalParse, ReadsWhatServersSend) {
  // LF line ends, a tab continuation, lower-case names, a quoted parameter with ':' and ';'.
  auto cal = ical::Parse(
      "begin:VCALENDAR\nBEGIN:VTODO\nUID:abc\nDESCRIPTION:one\\, two\n\tthree\n"
      "DTSTART;TZID=\"Europe/Berlin;x:y\";VALUE=DATE-TIME:20260301T100000\n"
      "X-EMPTY:\nBEGIN:VALARM\nACTION:DISPLAY\nEND:VALARM\nEND:VTODO\nEND:VCALENDAR\n");
  ASSERT_TRUE(cal.has_value()) << cal.error().message();
  ASSERT_EQ(cal->components.size(), 1u);
  const auto& todo = cal->components[0];
  EXPECT_EQ(todo.name, "VTODO");
  EXPECT_EQ(todo.Text("DESCRIPTION"), "one, twothree");
  EXPECT_EQ(todo.Text("LOCATION"), "");  // absent reads as empty
  const auto* start = todo.Find("DTSTART");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->value, "20260301T100000");
  ASSERT_EQ(start->params.size(), 2u);
  EXPECT_EQ(start->params[0].second, "Europe/Berlin;x:y");
  EXPECT_EQ(todo.components.at(0).name, "VALARM");
}

TEST(ICalParse, RefusesBrokenCalendars) {
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "BEGIN:X\r\n";
  const std::string cases[] = {
      "",
      "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:a\r\nEND:VCALENDAR\r\n",  // mismatched END
      "BEGIN:VCALENDAR\r\nUID:a\r\n",                                  // missing END
      " continuation first\r\n",
      "BEGIN:VCALENDAR\r\nno colon here\r\nEND:VCALENDAR\r\n",
      "UID:outside\r\n",
      "BEGIN:VCALENDAR\r\nX;P=\"open:1\r\nEND:VCALENDAR\r\n",  // unterminated quote
      "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\nBEGIN:VCALENDAR\r\n",
      deep,
  };
  for (const auto& text : cases) EXPECT_FALSE(ical::Parse(text).has_value()) << text;
}

TEST(Multistatus, ReadsObjectsUnderAnyPrefixAndSkipsWhatItCannotUse) {
  const std::string ics =
      "BEGIN:VCALENDAR\nBEGIN:VTODO\nUID:u1\nDESCRIPTION:a &amp; b\nEND:VTODO\nEND:VCALENDAR\n";
  std::string xml =
      "<?xml version=\"1.0\"?><ns0:multistatus xmlns:ns0=\"DAV:\" "
      "xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
      "<ns0:response><ns0:href>/c/1.ics</ns0:href><ns0:propstat><ns0:prop>"
      "<ns0:getetag>W/\"tag-1\"</ns0:getetag><C:calendar-data>" +
      ics +
      "</C:calendar-data></ns0:prop><ns0:status>HTTP/1.1 200 OK</ns0:status></ns0:propstat>"
      "</ns0:response>"
      // calendar data in CDATA, and a second propstat that failed
      "<response xmlns=\"DAV:\"><href>/c/2.ics</href><propstat><prop><getetag>\"t2\"</getetag>"
      "<C:calendar-data><![CDATA[BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:u2\nEND:VEVENT\nEND:"
      "VCALENDAR\n]]>"
      "</C:calendar-data></prop><status>HTTP/1.1 200 OK</status></propstat>"
      "<propstat><prop><C:calendar-data>BEGIN:BROKEN</C:calendar-data></prop>"
      "<status>HTTP/1.1 404 Not Found</status></propstat></response>"
      // unreadable calendar data: the object stays, without a calendar
      "<ns0:response><ns0:href>/c/3.ics</ns0:href><ns0:propstat><ns0:prop><ns0:getetag>\"t3\"</"
      "ns0:getetag>"
      "<C:calendar-data>BEGIN:VCALENDAR</C:calendar-data></ns0:prop></ns0:propstat></ns0:response>"
      "</ns0:multistatus>";
  auto objects = clients::ParseMultistatus(xml);
  ASSERT_TRUE(objects.has_value()) << objects.error().message();
  ASSERT_EQ(objects->size(), 3u);
  EXPECT_EQ((*objects)[0].href, "/c/1.ics");
  EXPECT_EQ((*objects)[0].etag, "tag-1");
  ASSERT_TRUE((*objects)[0].calendar.has_value());
  EXPECT_EQ((*objects)[0].calendar->components.at(0).Text("DESCRIPTION"), "a & b");
  EXPECT_EQ((*objects)[1].etag, "t2");
  ASSERT_TRUE((*objects)[1].calendar.has_value());
  EXPECT_EQ((*objects)[1].calendar->components.at(0).Text("UID"), "u2");
  EXPECT_FALSE((*objects)[2].calendar.has_value());
}

// One response element with the calendar data given as it stands in the XML.
std::string Response(std::string_view href, std::string_view data_xml) {
  return "<D:response><D:href>" + std::string(href) +
         "</D:href><D:propstat><D:prop><D:getetag>\"e\"</D:getetag><C:calendar-data>" +
         std::string(data_xml) +
         "</C:calendar-data></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
         "</D:response>";
}

std::string Multistatus(std::string_view responses) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\" "
         "xmlns:C=\"urn:ietf:params:xml:ns:caldav\">" +
         std::string(responses) + "</D:multistatus>";
}

// The objects read from xml fed in pieces of n bytes.
core::Result<std::vector<clients::CalDAVObject>> ReadInPieces(std::string_view xml, std::size_t n) {
  std::vector<clients::CalDAVObject> out;
  clients::MultistatusReader reader([&](clients::CalDAVObject obj) -> core::Status {
    out.push_back(std::move(obj));
    return {};
  });
  for (std::size_t at = 0; at < xml.size(); at += n) {
    if (auto fed = reader.Feed(xml.substr(at, n)); !fed) return core::Fail(fed.error());
  }
  if (auto done = reader.Finish(); !done) return core::Fail(done.error());
  return out;
}

TEST(Multistatus, ReadsTheSameWhereverTheBytesAreCut) {
  const std::string ics =
      "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:ü-1\r\nDESCRIPTION:Größe &amp; Maß\r\nEND:VTODO\r\n"
      "END:VCALENDAR\r\n";
  // Text runs of white space alone around a CDATA section and around a comment are dropped;
  // the text of an element inside the field is not the field's.
  const std::string xml = Multistatus(
      Response("/c/ä.ics", ics) + "\n  " +
      Response("/c/2.ics",
               "\n  <![CDATA[BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:u2\nEND:VEVENT\n"
               "END:VCALENDAR\n]]>\n  <!-- note -->\n") +
      "<D:response><D:href>/c/<x>ignored</x>3.ics</D:href><D:href>/second</D:href>"
      "<D:propstat><D:prop><D:getetag>\"t3\"</D:getetag></D:prop></D:propstat></D:response>");
  for (std::size_t n : {std::size_t(1), std::size_t(7), std::size_t(4096)}) {
    SCOPED_TRACE(n);
    auto objects = ReadInPieces(xml, n);
    ASSERT_TRUE(objects.has_value()) << objects.error().message();
    ASSERT_EQ(objects->size(), 3u);
    EXPECT_EQ((*objects)[0].href, "/c/ä.ics");
    ASSERT_TRUE((*objects)[0].calendar.has_value());
    EXPECT_EQ((*objects)[0].calendar->components.at(0).Text("UID"), "ü-1");
    EXPECT_EQ((*objects)[0].calendar->components.at(0).Text("DESCRIPTION"), "Größe & Maß");
    ASSERT_TRUE((*objects)[1].calendar.has_value());
    EXPECT_EQ((*objects)[1].calendar->components.at(0).Text("UID"), "u2");
    EXPECT_EQ((*objects)[2].href, "/c/3.ics");
    EXPECT_EQ((*objects)[2].etag, "t3");
    EXPECT_FALSE((*objects)[2].calendar.has_value());
  }
}

// A to-do of exactly n bytes, padded with property lines of 64 bytes or fewer.
std::string TodoOfSize(std::size_t n) {
  const std::string head = "BEGIN:VCALENDAR\nBEGIN:VTODO\nUID:u\n";
  const std::string tail = "END:VTODO\nEND:VCALENDAR\n";
  std::string out = head;
  std::size_t pad = n - head.size() - tail.size();
  while (pad > 0) {
    std::size_t line = pad >= 64 + 8 ? 64 : pad;  // never a last line too short to hold "X:\n"
    out += "X-P:" + std::string(line - 5, 'p') + "\n";
    pad -= line;
  }
  return out + tail;
}

TEST(Multistatus, AnObjectOverTheBoundIsSkippedAndTheNextOneRead) {
  const std::string ics = TodoOfSize(100);
  // The bound counts all text of the object: href, entity tag, status and calendar data.
  const std::size_t others = std::string("/big").size() + std::string("\"e\"").size() +
                             std::string("HTTP/1.1 200 OK").size();
  const std::string at_bound = TodoOfSize(clients::kMaxObjectBytes - others);
  const std::string over = TodoOfSize(clients::kMaxObjectBytes - others + 1);
  auto objects = clients::ParseMultistatus(
      Multistatus(Response("/big", at_bound) + Response("/big", over) + Response("/small", ics)));
  ASSERT_TRUE(objects.has_value()) << objects.error().message();
  ASSERT_EQ(objects->size(), 2u);
  EXPECT_TRUE((*objects)[0].calendar.has_value());
  EXPECT_EQ((*objects)[1].href, "/small");
  EXPECT_TRUE((*objects)[1].calendar.has_value());
}

TEST(Multistatus, AnErrorOfTheVisitStopsTheReading) {
  int seen = 0;
  clients::MultistatusReader reader([&](clients::CalDAVObject) -> core::Status {
    ++seen;
    return core::Fail(core::ErrorKind::kTimeout, "stopped");
  });
  auto fed = reader.Feed(Multistatus(Response("/1", "") + Response("/2", "")));
  ASSERT_FALSE(fed.has_value());
  EXPECT_EQ(fed.error().kind(), core::ErrorKind::kTimeout);
  EXPECT_EQ(fed.error().message(), "stopped");
  EXPECT_EQ(seen, 1);
  EXPECT_FALSE(reader.Finish().has_value());
}

// Whatever could expand, reach out, or make the parser hold more than its bounds is refused.
TEST(Multistatus, RefusesEntitiesOversizedMarkupAndWhatIsNoMultistatus) {
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY l0 \"ha\">";
  for (int i = 1; i < 10; ++i) {
    laughs += fmt::format("<!ENTITY l{} \"", i);
    for (int j = 0; j < 10; ++j) laughs += fmt::format("&l{};", i - 1);
    laughs += "\">";
  }
  laughs += "]><multistatus xmlns=\"DAV:\"><response><href>&l9;</href></response></multistatus>";
  std::string deep = "<multistatus>";
  for (std::size_t i = 1; i < clients::kMaxXmlDepth; ++i) deep += "<a>";
  std::string deeper = deep + "<a>";
  std::string names = "<multistatus>";
  // With the root's name, as many names as the bound allows.
  for (std::size_t i = 1; i < clients::kMaxXmlNames; ++i) names += fmt::format("<n{}/>", i);
  struct Case {
    std::string name, xml, error;
  } cases[] = {
      {"external entity",
       "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
       "<multistatus xmlns=\"DAV:\"><response><href>&x;</href></response></multistatus>",
       "entity declarations are not accepted"},
      {"internal entity",
       "<!DOCTYPE m [<!ENTITY y \"expanded\">]><multistatus><response><href>&y;</href>"
       "</response></multistatus>",
       "entity declarations are not accepted"},
      {"entity expansion bomb", laughs, "entity declarations are not accepted"},
      {"parameter entity",
       "<!DOCTYPE m [<!ENTITY % p SYSTEM \"http://127.0.0.1:9/x.dtd\"> %p;]><multistatus/>",
       "entity declarations are not accepted"},
      {"nesting", deeper, "elements nested deeper than 64"},
      {"a tag too large",
       "<multistatus><response a=\"" + std::string(2 * clients::kMaxMarkupBytes, 'a') + "\"/>",
       "markup larger than 1048576 bytes"},
      {"a comment too large",
       "<multistatus><!--" + std::string(2 * clients::kMaxMarkupBytes, 'c') + "-->",
       "markup larger than 1048576 bytes"},
      {"names", names + "<one-more/>", "more than 1000 distinct names"},
      {"empty", "", "no element found"},
      {"not xml", "not xml", "syntax error"},
      {"another root", "<html><body/></html>", "no multistatus element"},
      {"unfinished", "<multistatus>", "no element found"},
  };
  for (const auto& c : cases) {
    auto objects = clients::ParseMultistatus(c.xml);
    ASSERT_FALSE(objects.has_value()) << c.name;
    EXPECT_EQ(objects.error().kind(), core::ErrorKind::kUnavailable) << c.name;
    EXPECT_EQ(objects.error().message(), "reading multistatus: " + c.error) << c.name;
  }
  // Up to the bounds the answer reads, and a document type without entities is no fault.
  std::string deep_closed = deep;
  for (std::size_t i = 1; i < clients::kMaxXmlDepth; ++i) deep_closed += "</a>";
  deep_closed += "</multistatus>";
  for (const std::string& xml : {deep_closed, names + "</multistatus>",
                                 std::string("<!DOCTYPE multistatus><multistatus/>")}) {
    auto objects = clients::ParseMultistatus(xml);
    EXPECT_TRUE(objects.has_value()) << xml.substr(0, 80) << ": " << objects.error().message();
  }
}

TEST(CalDAVClient, ResolvesPathsAgainstTheBaseURL) {
  auto c =
      clients::CalDAVClient::Make(nullptr, "https://dav.example:8443/remote.php/dav", "u", "p");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Resolve("calendars/u/work/"),
            "https://dav.example:8443/remote.php/dav/calendars/u/work/");
  EXPECT_EQ(c->Resolve("/other/cal/x.ics"), "https://dav.example:8443/other/cal/x.ics");
  EXPECT_EQ(c->Resolve("/my cal/\"x\"?.ics"), "https://dav.example:8443/my%20cal/%22x%22%3F.ics");
  EXPECT_EQ(clients::BareETag("W/\"abc\""), "abc");
  EXPECT_EQ(clients::BareETag("\"abc\""), "abc");
  EXPECT_EQ(clients::BareETag("abc"), "abc");
}

// Whatever a connection could not be made to is refused when the client is made, so that a
// sync reports the URL once instead of failing on every object.
TEST(CalDAVClient, TakesOnlyURLsThatAConnectionCanUse) {
  struct Taken {
    std::string url, origin, base_path;
  } taken[] = {
      {"https://dav.example/remote.php/dav", "https://dav.example", "/remote.php/dav/"},
      {"HTTP://Dav.Example:8080", "http://Dav.Example:8080", "/"},
      {"http://127.0.0.1:5232/cal?x=1#f", "http://127.0.0.1:5232", "/cal/"},
      {"http://[::1]:5232/", "http://[::1]:5232", "/"},
      {"http://[2001:db8::7]/dav/", "http://[2001:db8::7]", "/dav/"},
      {"https://my_host.example:65535/", "https://my_host.example:65535", "/"},
      {"http://h.example:1", "http://h.example:1", "/"},
  };
  for (const auto& c : taken) {
    auto url = clients::ParseCalDAVUrl(c.url);
    ASSERT_TRUE(url.has_value()) << c.url << ": " << url.error().message();
    EXPECT_EQ(url->origin, c.origin) << c.url;
    EXPECT_EQ(url->base_path, c.base_path) << c.url;
    auto client = clients::CalDAVClient::Make(nullptr, c.url, "u", "p");
    ASSERT_TRUE(client.has_value()) << c.url;
    EXPECT_EQ(client->Resolve("x.ics"), c.origin + c.base_path + "x.ics");
  }
  struct Refused {
    std::string url, error;
  } refused[] = {
      {"http://[::1", "unclosed IPv6 address"},
      {"http://[::1/cal", "unclosed IPv6 address"},
      {"http://[::g]/", "invalid IPv6 address"},
      {"http://[]/", "invalid IPv6 address"},
      {"http://[::1]x/", "invalid host"},
      {"http://h.example:99999/", "port must be a number from 1 to 65535"},
      {"http://h.example:8x/", "port must be a number from 1 to 65535"},
      {"http://h.example:0/", "port must be a number from 1 to 65535"},
      {"http://h.example:/", "port must be a number from 1 to 65535"},
      {"http://h.example:+80/", "port must be a number from 1 to 65535"},
      {"http://h.example:4294967377/", "port must be a number from 1 to 65535"},
      {"http://[::1]:65536/", "port must be a number from 1 to 65535"},
      {"http://h.example:80:80/", "port must be a number from 1 to 65535"},
      {"http://dav example/", "invalid host"},
      {"http://dav.exämple/", "invalid host"},
      {"http://dav%2eexample/", "invalid host"},
      {"dav.example/cal", "missing scheme"},
      {"ftp://dav.example/", "scheme must be http or https"},
      {"http://", "missing host"},
      {"http:///x", "missing host"},
      {"http://:80/", "missing host"},
      {"http://user@dav.example/", "user information is not allowed"},
  };
  for (const auto& c : refused) {
    auto url = clients::ParseCalDAVUrl(c.url);
    ASSERT_FALSE(url.has_value()) << c.url;
    EXPECT_EQ(url.error().kind(), core::ErrorKind::kInvalid) << c.url;
    EXPECT_EQ(url.error().message(), c.error) << c.url;
    auto client = clients::CalDAVClient::Make(nullptr, c.url, "u", "p");
    ASSERT_FALSE(client.has_value()) << c.url;
    EXPECT_EQ(client.error().message(), "invalid CalDAV URL: " + c.error) << c.url;
  }
}

TEST(CalDAVNames, OwnUIDsAndTheirIDs) {
  services::CalDAVNames names("h.example");
  auto id = *core::ParseUUID("0b7e3a52-5f1c-4c3e-9d2a-6f1b2c3d4e5f");
  EXPECT_EQ(names.Uid("deadline", id),
            "ordavel-deadline-0b7e3a52-5f1c-4c3e-9d2a-6f1b2c3d4e5f@h.example");
  struct Case {
    std::string uid, type;
    bool own;
    core::Uuid id;
  } cases[] = {
      {names.Uid("deadline", id), "deadline", true, id},
      {names.Uid("appointment", id), "appointment", true, id},
      {names.Uid("appointment", id), "deadline", false, {}},
      {"ordavel-deadline-0b7e3a52-5f1c-4c3e-9d2a-6f1b2c3d4e5f@other.example",
       "deadline",
       false,
       {}},
      {"ordavel-deadline-not-a-uuid@h.example", "deadline", true, {}},
      {"ordavel-deadline-0b7e3a525f1c4c3e9d2a6f1b2c3d4e5f@h.example", "deadline", true, {}},
      {"ordavel-deadline-@h.example", "deadline", true, {}},
      {"event-1@h.example", "deadline", false, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names.IsOwn(c.uid, c.type), c.own) << c.uid;
    EXPECT_EQ(names.ExtractID(c.uid, c.type), c.id) << c.uid;
  }
  EXPECT_EQ(services::CalendarObjectPath("/cal/", "u@h"), "/cal/u@h.ics");
  EXPECT_EQ(services::CalendarObjectPath("/cal", "u@h"), "/cal/u@h.ics");
}

TEST(SyncDuration, ReadsLikeADurationText) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
  } cases[] = {
      {0ns, "0s"},      {80ns, "80ns"},          {12500ns, "12.5µs"},
      {350ms, "350ms"}, {1500us, "1.5ms"},       {4200ms, "4.2s"},
      {60s, "1m0s"},    {3723500ms, "1h2m3.5s"}, {2h, "2h0m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(services::FormatSyncDuration(c.d), c.text) << c.text;
}

// The to-do of a deadline, parsed back.
ical::Component Todo(const models::Deadline& d) {
  auto now = std::chrono::sys_days(std::chrono::year(2026) / 1 / 2) + 3h + 4min + 5s;
  auto cal = ical::Parse(services::DeadlineCalendar(d, "uid-1", now));
  EXPECT_TRUE(cal.has_value());
  EXPECT_EQ(cal->Text("PRODID"), "-//Ordavel//Ordavel-Tarvo//EN");
  EXPECT_EQ(cal->Text("VERSION"), "2.0");
  EXPECT_EQ(cal->components.at(0).Text("DTSTAMP"), "20260102T030405Z");
  return cal->components.at(0);
}

TEST(DeadlineTodo, DescriptionStatusAndDatesFollowTheDeadline) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt description, notes;
    std::string status;
    Opt completed_at;
    std::string due;
    std::string want_description;  // "" for absent
    std::string want_status, want_completed, want_due;
  } cases[] = {
      {"D", "N", "pending", {}, "2026-03-02", "D\n\nN", "NEEDS-ACTION", "", "20260302"},
      {{},
       "N",
       "completed",
       "2026-02-01T10:00:00+01:00",
       "2026-03-02",
       "N",
       "COMPLETED",
       "20260201T090000Z",
       "20260302"},
      {"D", {}, "completed", {}, "2026-03-02", "D", "COMPLETED", "", "20260302"},
      {{}, {}, "struck", "2026-02-01T10:00:00Z", "2026-03-02", "", "CANCELLED", "", "20260302"},
      {"", "N", "pending", {}, "2026-03-02", "N", "NEEDS-ACTION", "", "20260302"},
  };
  for (const auto& c : cases) {
    models::Deadline d;
    d.title = "T";
    d.description = c.description;
    d.notes = c.notes;
    d.status = *core::ParseEnum<models::DeadlineStatus>(c.status);
    if (c.completed_at) d.completed_at = core::Timestamp{*c.completed_at};
    d.due_date = *core::Date::Parse(c.due);
    auto todo = Todo(d);
    EXPECT_EQ(todo.name, "VTODO");
    EXPECT_EQ(todo.Text("UID"), "uid-1");
    EXPECT_EQ(todo.Find("DESCRIPTION") != nullptr, !c.want_description.empty()) << c.status;
    EXPECT_EQ(todo.Text("DESCRIPTION"), c.want_description);
    EXPECT_EQ(todo.Text("STATUS"), c.want_status);
    EXPECT_EQ(todo.Text("COMPLETED"), c.want_completed);
    EXPECT_EQ(todo.Text("DUE"), c.want_due);
    if (!c.want_due.empty()) {
      EXPECT_EQ(todo.Find("DUE")->params,
                (std::vector<std::pair<std::string, std::string>>{{"VALUE", "DATE"}}));
    }
  }
}

TEST(CalDAVSettings, ParsesTheMemberOrSaysWhyNot) {
  auto full = services::ParseCalDAVConfig(
      R"({"demo":true,"caldav":{"url":"https://d.example","username":"u","password":"p",)"
      R"("calendar_path":"/c/","sync_enabled":true,"sync_interval_minutes":5}})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->url, "https://d.example");
  EXPECT_TRUE(full->sync_enabled);
  EXPECT_EQ(full->IntervalMinutes(), 5);
  auto huge =
      services::ParseCalDAVConfig(R"({"caldav":{"sync_interval_minutes":9223372036854775807}})");
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->IntervalMinutes(), services::CalDAVConfig::kMaxIntervalMinutes);
  for (std::string_view none :
       {"", "{}", R"({"caldav":null})", R"({"caldav":{"sync_interval_minutes":-3}})"}) {
    auto c = services::ParseCalDAVConfig(none);
    ASSERT_TRUE(c.has_value()) << none;
    EXPECT_TRUE(c->url.empty());
    EXPECT_FALSE(c->sync_enabled);
    EXPECT_EQ(c->IntervalMinutes(), 15);
  }
  for (std::string_view bad : {"not json", "[1]", R"({"caldav":{"sync_enabled":"yes"}})",
                               R"({"caldav":{"url":5}})", R"({"caldav":"text"})"}) {
    auto c = services::ParseCalDAVConfig(bad);
    ASSERT_FALSE(c.has_value()) << bad;
    EXPECT_TRUE(c.error().message().starts_with("parsing CalDAV settings: "))
        << c.error().message();
  }
}

}  // namespace
