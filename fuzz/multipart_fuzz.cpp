// The multipart reader on any body, handed over in pieces of any size: it never crashes,
// reads no more than its bound, gives file names without a directory, and finds the same
// parts and contents whatever the pieces, and never accepts a body over its bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "../tests/support/piece_body.hpp"
#include "fuzz_check.hpp"
#include "http/multipart.hpp"

namespace {

using Pieces = testsupport::PieceBody;

struct Outcome {
  std::string parts;  // headers and contents
  std::string end;    // "done", "malformed", "too large", "io"
};

Outcome Parse(std::string_view body, std::size_t step, std::size_t read_size, std::uint64_t max) {
  Pieces in(std::string(body), step);
  http::MultipartReader form(in, "b0und", max);
  Outcome out;
  auto end = [&](http::MultipartError e) {
    out.end = e == http::MultipartError::kTooLarge ? "too large"
              : e == http::MultipartError::kIo     ? "io"
                                                   : "malformed";
    return out;
  };
  std::string buf(read_size, '\0');
  std::size_t content = 0;
  for (;;) {
    auto part = form.NextPart();
    FUZZ_CHECK(form.consumed() <= max + 1);
    if (!part) return end(part.error());
    if (!*part) {
      out.end = "done";
      return out;
    }
    const auto& p = **part;
    if (p.filename) {
      FUZZ_CHECK(!p.filename->empty() && p.filename->find('/') == std::string::npos);
    }
    // What a part header gives is single-line text (file names decoded from filename* aside).
    FUZZ_CHECK(p.content_type.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
    FUZZ_CHECK(p.name.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
    out.parts += "[" + p.name + "|" + p.filename.value_or("-") + "|" + p.content_type + "]";
    for (;;) {
      auto got = form.Read(buf.data(), buf.size());
      if (!got) return end(got.error());
      if (*got == 0) break;
      content += *got;
      FUZZ_CHECK(content <= body.size());
      out.parts.append(buf.data(), *got);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t step = 1 + data[0] % 97;
  std::size_t read_size = 1 + data[1] % 13;
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  // Half the inputs meet a bound smaller than themselves.
  std::uint64_t max = (data[0] & 0x80) ? body.size() / 2 : body.size() + 16;
  Outcome a = Parse(body, step, read_size, max);
  Outcome b = Parse(body, body.size() + 1, 4096, max);
  if (body.size() <= max) {
    FUZZ_CHECK(a.end == b.end && a.parts == b.parts);
  } else {
    // Where a fault shows first depends on how far the bound let reading go; a body over
    // the bound is never accepted whole.
    FUZZ_CHECK(a.end != "done" && b.end != "done");
  }
  return 0;
}
