#include "core/file_read.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/cancel.hpp"

namespace core {
namespace {

constexpr std::size_t kPiece = 256 * 1024;

}  // namespace

core::Status ReadFileInPieces(int fd, std::uint64_t size,
                              const std::function<core::Status(std::string_view)>& write) {
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(size, kPiece)));
  while (size > 0) {
    if (CurrentCancel().Stopped()) return Fail(ErrorKind::kTimeout, "reading file: stopped");
    ssize_t n =
        ::read(fd, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(size, buf.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return Fail(ErrorKind::kInternal, std::string("reading file: ") + std::strerror(errno));
    if (n == 0) return Fail(ErrorKind::kInternal, "reading file: it ended early");
    if (auto w = write(std::string_view(buf.data(), std::size_t(n))); !w) return w;
    size -= std::uint64_t(n);
  }
  return {};
}

}  // namespace core
