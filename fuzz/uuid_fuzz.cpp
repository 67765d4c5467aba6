// ParseUUID on arbitrary text: never crashes, and what it accepts prints back to a form it
// accepts again as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/uuid.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto id = core::ParseUUID(text);
  if (!id) return 0;
  auto again = core::ParseUUID(id->ToString());
  if (!again || *again != *id || id->ToString().size() != 36) std::abort();
  return 0;
}
