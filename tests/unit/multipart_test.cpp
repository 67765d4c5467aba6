// The streaming multipart reader: parts, framing faults and bounds, whatever pieces the body
// arrives in.
#include "http/multipart.hpp"

#include <gtest/gtest.h>

#include <cstring>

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
