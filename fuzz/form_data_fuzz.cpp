// Uploaded forms: on any body the reader ends with parts or a failure, never more content
// than the body held, and the same outcome whatever sizes the body arrives in.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "../tests/support/piece_body.hpp"
#include "fuzz_check.hpp"
#include "http/form_data.hpp"

namespace {

using Chunks = testsupport::PieceBody;

// Every part's name and content, or where it failed, as one text.
std::string Outcome(std::string_view body, std::size_t step, std::size_t read) {
  Chunks chunks(std::string(body), step);
  http::Request r;
  r.body = &chunks;
  http::FormDataReader form(r, "b", 1 << 20);
  std::string out;
  std::size_t content = 0;
  std::string buf(read, '\0');
  while (true) {
    auto part = form.Next();
    if (!part) return out + "!" + std::to_string(static_cast<int>(part.error()));
    if (!*part) break;
    out += "[" + (*part)->name + "]";
    while (true) {
      auto n = form.Read(buf.data(), buf.size());
      if (!n) return out + "!" + std::to_string(static_cast<int>(n.error()));
      if (*n == 0) break;
      content += *n;
      FUZZ_CHECK(content <= body.size());
      out.append(buf.data(), *n);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::size_t step = in.ConsumeIntegralInRange<std::size_t>(1, 64);
  std::size_t read = in.ConsumeIntegralInRange<std::size_t>(1, 64);
  std::string body = in.ConsumeRemainingBytesAsString();
  FUZZ_CHECK(Outcome(body, step, read) == Outcome(body, 4096, 4096));
  return 0;
}
