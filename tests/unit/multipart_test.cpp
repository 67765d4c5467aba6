// The streaming multipart reader: parts, framing faults and bounds, whatever pieces the body
// arrives in; and the media-type check that a part's type passes before it is stored.
#include "http/multipart.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "core/text.hpp"
#include "support/piece_body.hpp"

namespace {

using http::MultipartError;
using http::MultipartReader;

// A body handed out in pieces of at most `step` bytes.
using Pieces = testsupport::PieceBody;

// The parts as "name|filename|type|content" lines, or the error that ended the form.
std::string Parse(const std::string& body, std::size_t step, std::uint64_t max = 1 << 20) {
  Pieces in(body, step);
  MultipartReader form(in, "XyZ", max);
  std::string out;
  auto fail = [&](MultipartError e) {
    return out + (e == MultipartError::kTooLarge ? "too large"
                  : e == MultipartError::kIo     ? "io"
                                                 : "malformed");
  };
  for (;;) {
    auto part = form.NextPart();
    if (!part) return fail(part.error());
    if (!*part) return out;
    const auto& p = **part;
    out += p.name + "|" + p.filename.value_or("-") + "|" + p.content_type + "|";
    char buf[3];
    for (;;) {
      auto got = form.Read(buf, sizeof buf);
      if (!got) return fail(got.error());
      if (*got == 0) break;
      out.append(buf, *got);
    }
    out += "\n";
  }
}

TEST(Multipart, PartsAreTheSameWhateverPiecesTheBodyArrivesIn) {
  struct Case {
    std::string what;
    std::string body;
    std::string want;
  };
  const std::string d = "--XyZ";
  const std::vector<Case> cases = {
      {"two parts",
       d + "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nKlage\r\n" + d +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.pdf\"\r\n"
           "Content-Type: application/pdf\r\n\r\n%PDF\r\n-- not the end\r\n" +
           d + "--\r\n",
       "title|-||Klage\nfile|a.pdf|application/pdf|%PDF\r\n-- not the end\n"},
      {"preamble, padding after a delimiter, epilogue",
       "ignored\r\n" + d + "  \r\nContent-Disposition: form-data; name=x\r\n\r\n\r\n" + d +
           "--\r\nepilogue",
       "x|-||\n"},
      {"a part without header fields", d + "\r\n\r\nbare\r\n" + d + "--", "|-||bare\n"},
      {"a nested multipart part is content",
       d +
           "\r\nContent-Disposition: form-data; name=\"n\"\r\nContent-Type: multipart/mixed; "
           "boundary=inner\r\n\r\n--inner\r\n\r\nx\r\n--inner--\r\n" +
           d + "--",
       "n|-|multipart/mixed; boundary=inner|--inner\r\n\r\nx\r\n--inner--\n"},
      {"folded field, escapes, directories dropped",
       d +
           "\r\nContent-Disposition: form-data;\r\n name=\"f\"; "
           "filename=\"C:\\\\x/../a\\\"b.txt\"\r\n\r\n\r\n" +
           d + "--",
       "f|a\"b.txt||\n"},
      {"extended file name wins",
       d +
           "\r\nContent-Disposition: form-data; name=f; filename=\"plain\"; "
           "filename*=UTF-8''%E2%82%AC%20x.pdf\r\n\r\n\r\n" +
           d + "--",
       "f|\xE2\x82\xAC x.pdf||\n"},
      {"a name of slashes only has no file name",
       d + "\r\nContent-Disposition: form-data; name=f; filename=\"//\"\r\n\r\n\r\n" + d + "--",
       "f|-||\n"},
      {"no closing delimiter", d + "\r\nContent-Disposition: form-data; name=x\r\n\r\nabc",
       "x|-||malformed"},
      {"no delimiter at all", "just text", "malformed"},
      {"delimiter without line break",
       d + "Content-Disposition: form-data; name=x\r\n\r\n\r\n" + d + "--", "malformed"},
      {"header line without a colon", d + "\r\nnonsense\r\n\r\n\r\n" + d + "--", "malformed"},
      {"huge part header",
       d + "\r\nX: " + std::string(MultipartReader::kMaxPartHeader, 'h') + "\r\n\r\n\r\n" + d +
           "--",
       "malformed"},
      {"body ends inside a header", d + "\r\nContent-Disposition: form-data", "malformed"},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{7}, c.body.size()}) {
      SCOPED_TRACE(c.what + ", pieces of " + std::to_string(step));
      EXPECT_EQ(Parse(c.body, step), c.want);
    }
  }
}

// A lone CR or LF (or NUL) inside a part header would let its text become a field of its own
// wherever it is written again as a header.
TEST(Multipart, LoneLineBreaksInPartHeadersAreMalformed) {
  const std::string d = "--XyZ";
  const std::string disposition =
      "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"";
  auto form = [&](const std::string& fields) {
    return d + "\r\n" + fields + "\r\n\r\nbody\r\n" + d + "--\r\n";
  };
  struct Case {
    std::string what;
    std::string fields;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"LF in the type",
       disposition + "\r\nContent-Type: text/plain\nX-Injected: yes\nx-upsert: false", "malformed"},
      {"CR in the type", disposition + "\r\nContent-Type: text/plain\rX-Injected: yes",
       "malformed"},
      {"NUL in the type", disposition + "\r\nContent-Type: text/plain" + std::string(1, '\0') + "x",
       "malformed"},
      {"LF in the disposition", "Content-Disposition: form-data; name=\"file\"\nX: y", "malformed"},
      {"LF inside a quoted file name",
       "Content-Disposition: form-data; name=\"file\"; filename=\"a\nX: y.txt\"", "malformed"},
      {"LF in a field that is not read", disposition + "\r\nX-Other: a\nb", "malformed"},
      {"header lines ended by LF alone",
       "Content-Disposition: form-data; name=\"file\"\nContent-Type: text/plain", "malformed"},
      // What a form lawfully holds still passes: tabs, folded lines, CRLF inside the content.
      {"tab and fold", disposition + "\r\nContent-Type: text/plain;\r\n\tcharset=utf-8",
       "file|a.txt|text/plain; charset=utf-8|body\n"},
  };
  for (const auto& c : cases) {
    std::string body = form(c.fields);
    for (std::size_t step : {std::size_t{1}, std::size_t{5}, body.size()}) {
      SCOPED_TRACE(c.what + ", pieces of " + std::to_string(step));
      EXPECT_EQ(Parse(body, step), c.want);
    }
  }
}

TEST(MediaType, WellFormedTypesOnly) {
  struct Case {
    std::string type;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"application/pdf", true},
      {"text/plain; charset=utf-8", true},
      {"TEXT/Plain;Charset=UTF-8", true},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", true},
      {"image/svg+xml", true},
      {"multipart/mixed; boundary=\"a b;c\\\"d\"", true},
      {"text/plain;", true},
      {"text/plain ; a=b ;c=d", true},
      {"text/plain;\tq=\"tab\there\"", true},
      {"a/" + std::string(127, 'b'), true},
      {"a/b; x=" + std::string(255 - 7, 'v'), true},
      {"a/b; x=" + std::string(256 - 7, 'v'), false},
      {"a/" + std::string(128, 'b'), false},
      {"", false},
      {"text", false},
      {"text/", false},
      {"/plain", false},
      {"text/plain/x", false},
      {".text/plain", false},
      {"text/plain x", false},
      {"text /plain", false},
      {" text/plain", false},
      {"text/plain; charset", false},
      {"text/plain; charset=", false},
      {"text/plain; =utf-8", false},
      {"text/plain; charset=\"open", false},
      {"text/plain; charset=\"a\"b", false},
      {"text/plain; charset=utf-8 x", false},
      {"text/plain\r\nX-Injected: yes", false},
      {"text/plain\nX-Injected: yes", false},
      {"text/plain; a=\"\r\n\"", false},
      {std::string("text/plain\0", 11), false},
      {"text/pl\xC3\xA4in", false},
      {"text/plain; name=\"\xC3\xA4.txt\"", false},
      {"text/plain; a=b\x7F", false},
  };
  for (const auto& c : cases) EXPECT_EQ(core::IsMediaType(c.type), c.ok) << c.type;
}

TEST(Multipart, BodyBeyondTheBoundIsTooLarge) {
  const std::string body = "--XyZ\r\n\r\n" + std::string(100, 'a') + "\r\n--XyZ--";
  EXPECT_EQ(Parse(body, 16, body.size()), "|-||" + std::string(100, 'a') + "\n");
  std::string cut = Parse(body, 16, body.size() - 1);
  EXPECT_TRUE(cut.starts_with("|-||a") && cut.ends_with("atoo large")) << cut;
}

TEST(Multipart, BoundaryOfContentType) {
  struct Case {
    std::string type;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b:c\"", "a b:c"},
      {"multipart/form-data", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/json", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), std::nullopt},
      {"multipart/form-data; boundary=\"ends in space \"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(http::MultipartBoundary(c.type), c.want) << c.type;
}

}  // namespace
