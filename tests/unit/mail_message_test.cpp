#include "clients/mail_message.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "clients/smtp_client.hpp"
#include "core/base64.hpp"

namespace clients {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
    out.push_back(text.substr(at, end - at));
  }
  out.push_back(text.substr(at));
  return out;
}

// The text of a header value made of encoded words (or plain text), as a reader sees it.
std::string Decode(const std::string& value) {
  std::string out;
  std::size_t at = 0;
  if (value.find("=?") == std::string::npos) return value;
  while ((at = value.find("=?UTF-8?B?", at)) != std::string::npos) {
    std::size_t end = value.find("?=", at + 10);
    auto part = core::Base64Decode(value.substr(at + 10, end - at - 10));
    EXPECT_TRUE(part.has_value()) << value;
    out += part.value_or("");
    at = end + 2;
  }
  return out;
}

TEST(MailMessage, AddressesThatCanStandInAHeader) {
  struct Case {
    const char* address;
    bool ok;
  } cases[] = {
      {"anna.berg@kanzlei.example", true},
      {"a+tag@sub.kanzlei.example", true},
      {"ops@[192.0.2.1]", true},
      {"", false},
      {"no-at.example", false},
      {"@kanzlei.example", false},
      {"anna@", false},
      {"an na@kanzlei.example", false},
      {"anna@kanzlei.example\r\nBcc: evil@x.example", false},
      {"anna@kanzlei.example>, <evil@x.example", false},
      {"\"anna\"@kanzlei.example", false},
      {".anna@kanzlei.example", false},
      {"anna@kanzlei..example", false},
      {"jörg@kanzlei.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsMailAddress(c.address), c.ok) << c.address;
}

TEST(MailMessage, HeaderTextStaysOnItsLinesAndDecodesToWhatWasGiven) {
  struct Case {
    std::string text;
    std::string reads;  // what a reader decodes
    bool plain;         // written as it is
  } cases[] = {
      {"[Ordavel] Frist in 3 Tagen: Klage", "[Ordavel] Frist in 3 Tagen: Klage", true},
      {"[Ordavel] Frist überfällig: Berufung", "[Ordavel] Frist überfällig: Berufung", false},
      {"Titel\r\nBcc: evil@x.example", "Titel  Bcc: evil@x.example", false},
      {"Titel\nX-Injected: 1", "Titel X-Injected: 1", false},
      {"looks =?UTF-8?B?ZXZpbA==?= encoded", "looks =?UTF-8?B?ZXZpbA==?= encoded", false},
      {std::string(120, 'a'), std::string(120, 'a'), false},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte", false},
  };
  // Long text of two- and three-octet characters: no word may split one.
  std::string umlauts;
  for (int i = 0; i < 40; ++i) umlauts += "ä€";
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back({umlauts, umlauts, false});
  for (const auto& c : all) {
    std::string value = EncodeHeaderText(c.text, 9);
    EXPECT_EQ(value == c.text, c.plain) << value;
    auto lines = Lines("Subject: " + value);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_LE(lines[i].size(), 78u) << lines[i];
      EXPECT_EQ(lines[i].find_first_of("\r\n"), std::string::npos);
      if (i > 0) {
        EXPECT_TRUE(lines[i].starts_with(" ")) << "a fold begins with a space";
      }
    }
    EXPECT_EQ(Decode(value), c.reads) << value;
  }
}

TEST(MailMessage, WholeMessageWithCRLFAndABodyThatKeepsItsLines) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  MailMessage m;
  m.from_name = "Ordavel-Tarvo";
  m.from = "kanzlei@ordavel.test";
  m.to = "anna@kanzlei.example";
  m.subject = "[Ordavel] Frist";
  m.body = "Akte 1 — Fall\nFällig am 2031-03-20\r\n.Punkt\rEnde";
  m.date = std::chrono::sys_days(std::chrono::year_month_day(
               std::chrono::year(2031), std::chrono::month(3), std::chrono::day(2))) +
           std::chrono::hours(7);
  m.message_id = "id-1@ordavel.test";
  auto text = FormatMessage(m);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text,
            "From: \"Ordavel-Tarvo\" <kanzlei@ordavel.test>\r\n"
            "To: anna@kanzlei.example\r\n"
            "Subject: [Ordavel] Frist\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            "Date: Sun, 02 Mar 2031 08:00:00 +0100\r\n"
            "Message-ID: <id-1@ordavel.test>\r\n"
            "\r\n"
            "Akte 1 — Fall\r\nFällig am 2031-03-20\r\n.Punkt\r\nEnde\r\n");

  // A line longer than SMTP carries goes quoted-printable, in lines of at most 76 octets.
  m.body = std::string(1200, 'x') + "=ä";
  text = FormatMessage(m);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("Content-Transfer-Encoding: quoted-printable\r\n"), std::string::npos);
  std::string body = text->substr(text->find("\r\n\r\n") + 4);
  for (const auto& line : Lines(body)) EXPECT_LE(line.size(), 76u);
  std::string joined;  // soft line breaks taken out
  for (std::size_t at = 0, end; at < body.size(); at = end + 3) {
    end = body.find("=\r\n", at);
    if (end == std::string::npos) end = body.size();
    joined += body.substr(at, end - at);
  }
  EXPECT_EQ(joined, std::string(1200, 'x') + "=3D=C3=A4\r\n");

  for (auto [from, to] : {std::pair{"kanzlei@ordavel.test", "anna@x\r\nBcc: evil@x.example"},
                          std::pair{"bad sender@x.example", "anna@kanzlei.example"}}) {
    m.from = from;
    m.to = to;
    auto refused = FormatMessage(m);
    ASSERT_FALSE(refused.has_value()) << to;
    EXPECT_EQ(refused.error().kind(), core::ErrorKind::kInvalid);
  }
}

// The envelope's addresses go into MAIL FROM and RCPT TO lines as they are: one that could
// end its line is refused before the client dials (a listener on loopback that would see it).
TEST(SmtpClient, EnvelopeAddressesThatCouldSplitALineAreRefusedBeforeDialling) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  SmtpSettings s;
  s.host = "127.0.0.1";
  s.port = std::to_string(ntohs(a.sin_port));
  s.timeout = std::chrono::milliseconds(500);
  struct Case {
    std::string from, to, error;
  } cases[] = {
      {"a@x.example>\r\nRCPT TO:<b@y.example", "c@z.example",
       "smtp mail from: invalid sender address"},
      {"a@x.example", "c@z.example>\nDATA", "smtp rcpt to: invalid recipient address"},
      {"a@x.example", std::string("c@z.example\0", 12), "smtp rcpt to: invalid recipient address"},
  };
  auto smtp = NewCurlSmtpClient();
  for (const auto& c : cases) {
    auto sent = smtp->Send(s, c.from, c.to, "Subject: x\r\n\r\nbody\r\n");
    ASSERT_FALSE(sent) << c.error;
    EXPECT_EQ(sent.error().kind(), core::ErrorKind::kInvalid);
    EXPECT_EQ(sent.error().message(), c.error);
  }
  pollfd p{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the client dialled";
  ::close(listener);
}

}  // namespace
}  // namespace clients
