// The streaming form reader: parts found whatever the read sizes, content that merely
// resembles a delimiter kept, and broken or oversized forms refused.
#include "http/form_data.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "support/piece_body.hpp"

namespace {

using Failure = http::FormDataReader::Failure;

// A body handed out `step` bytes at a time, failing at its end when told to.
using Chunks = testsupport::PieceBody;

struct Read {
  std::vector<std::string> names;
  std::vector<std::string> contents;
  std::optional<Failure> failure;
};

Read ReadAll(std::string body, std::size_t step, std::size_t max = 1 << 20, bool fail = false) {
  Chunks chunks(std::move(body), step, fail);
  http::Request r;
  r.body = &chunks;
  http::FormDataReader form(r, "XyZ", max);
  Read out;
  while (true) {
    auto part = form.Next();
    if (!part) {
      out.failure = part.error();
      return out;
    }
    if (!*part) return out;
    out.names.push_back((*part)->name + ((*part)->filename ? "@" + *(*part)->filename : ""));
    std::string content;
    char buf[5];
    while (true) {
      auto n = form.Read(buf, sizeof buf);
      if (!n) {
        out.failure = n.error();
        return out;
      }
      if (*n == 0) break;
      content.append(buf, *n);
    }
    out.contents.push_back(content);
  }
}

TEST(FormData, PartsArriveWhole) {
  const std::string file = "%PDF\r\n--XyZa\r\n--Xy\r\n-\r\n--XyZ";
  const std::string body =
      "ignored preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"text\"\r\n\r\n"
      "value\r\n--XyZ  \r\ncontent-disposition: form-data; name=\"file\"; "
      "filename=\"a \\\"b\\\".pdf\"\r\nContent-Type: application/pdf\r\n\r\n" +
      file + "x\r\n--XyZ--\r\nepilogue";
  for (std::size_t step : {1, 3, 7, 64, 1 << 16}) {
    auto got = ReadAll(body, step);
    ASSERT_FALSE(got.failure) << step;
    EXPECT_EQ(got.names, (std::vector<std::string>{"text", "file@a \"b\".pdf"})) << step;
    EXPECT_EQ(got.contents, (std::vector<std::string>{"value", file + "x"})) << step;
  }
  // The first delimiter may open the body; an empty part is a part.
  auto bare = ReadAll("--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n\r\n--XyZ--", 2);
  ASSERT_FALSE(bare.failure);
  EXPECT_EQ(bare.contents, (std::vector<std::string>{""}));
}

TEST(FormData, BrokenFormsAreRefused) {
  const std::string part = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n";
  struct Case {
    const char* name;
    std::string body;
    Failure failure;
    std::size_t max = 1 << 20;
    bool read_error = false;
  } const kCases[] = {
      {"no delimiter", "just text", Failure::kMalformed},
      {"unclosed part", part + "abc", Failure::kMalformed},
      {"header line without a colon", "--XyZ\r\nbroken\r\n\r\nx\r\n--XyZ--", Failure::kMalformed},
      {"garbage after the delimiter", "--XyZ junk\r\n\r\nx\r\n--XyZ--", Failure::kMalformed},
      {"unclosed quote", "--XyZ\r\nContent-Disposition: form-data; name=\"f\r\n\r\nx\r\n--XyZ--",
       Failure::kMalformed},
      {"endless header", "--XyZ\r\nX: " + std::string(20000, 'h'), Failure::kMalformed},
      {"over the bound", part + std::string(2000, 'x') + "\r\n--XyZ--", Failure::kTooLarge, 1000},
      {"read error", part + "abc", Failure::kRead, 1 << 20, true},
  };
  for (const auto& c : kCases) {
    auto got = ReadAll(c.body, 3, c.max, c.read_error);
    EXPECT_EQ(got.failure, c.failure) << c.name;
  }
}

TEST(FormData, BoundaryOnlyFromFormData) {
  struct Case {
    const char* content_type;
    std::optional<std::string> boundary;
  } const kCases[] = {
      {"multipart/form-data; boundary=XyZ", "XyZ"},
      {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b;c\"", "a b;c"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/mixed; boundary=XyZ", std::nullopt},
      {"application/json", std::nullopt},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(http::FormDataReader::Boundary(c.content_type), c.boundary) << c.content_type;
  }
  EXPECT_EQ(http::FormDataReader::Boundary("multipart/form-data; boundary=" + std::string(71, 'b')),
            std::nullopt);
}

}  // namespace
