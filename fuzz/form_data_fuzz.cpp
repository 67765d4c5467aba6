// Uploaded forms: on any body the reader ends with parts or a failure, never more content
// than the body held, and the same outcome whatever sizes the body arrives in.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.hpp"
#include "http/form_data.hpp"

namespace {

class Chunks final : public http::BodyReader {
 public:
  Chunks(std::string_view data, std::size_t step) : data_(data), step_(step) {}
  std::expected<std::size_t, http::BodyError> Read(char* buf, std::size_t n) override {
    std::size_t take = std::min({n, step_, data_.size()});
    std::memcpy(buf, data_.data(), take);
    data_.remove_prefix(take);
    return take;
  }

 private:
  std::string_view data_;
  std::size_t step_;
};

// Every part's name and content, or where it failed, as one text.
std::string Outcome(std::string_view body, std::size_t step, std::size_t read) {
  Chunks chunks(body, step);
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
