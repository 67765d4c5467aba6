#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "core/error.hpp"

namespace core {

// Reads `size` bytes of the open file `fd` from its current offset and hands them to `write`
// piece by piece, for sinks that cannot send a file without holding its bytes. Stops with
// kTimeout once the current Cancel stops, with kInternal when the file ends early or a read
// fails, and with the first failure `write` returns.
core::Status ReadFileInPieces(int fd, std::uint64_t size,
                              const std::function<core::Status(std::string_view)>& write);

}  // namespace core
