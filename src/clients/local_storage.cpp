#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "clients/storage.hpp"
#include "core/cancel.hpp"
#include "core/uuid.hpp"

namespace clients {
namespace {

using core::ErrorKind;

constexpr std::size_t kChunk = 64 * 1024;

// Closes the descriptor at the end of the scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
};

std::unexpected<core::Error> SysFail(std::string_view what) {
  return core::Fail(ErrorKind::kUnavailable, fmt::format("{}: {}", what, std::strerror(errno)));
}

// The segments of bucket and path; an empty, "." or ".." segment (or U+0000) is refused.
core::Result<std::vector<std::string>> Segments(std::string_view bucket, std::string_view path) {
  std::vector<std::string> out;
  std::string all = std::string(bucket) + "/" + std::string(path);
  std::string_view rest = all;
  while (true) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg.empty() || seg == "." || seg == ".." || seg.find('\0') != std::string_view::npos) {
      return core::Fail(ErrorKind::kInvalid, "invalid object path");
    }
    out.emplace_back(seg);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

class LocalStorage final : public ObjectStore {
 public:
  explicit LocalStorage(std::string root) : root_(std::move(root)) {
    std::error_code ec;
    std::filesystem::create_directories(root_, ec);
  }

  core::Status Upload(std::string_view bucket, std::string_view path, std::string_view,
                      BodySource& data) override {
    auto segs = Segments(bucket, path);
    if (!segs) return core::Fail(segs.error().Wrap("uploading to storage"));
    auto dir = OpenParent(*segs, true);
    if (!dir) return core::Fail(dir.error().Wrap("uploading to storage"));
    std::string tmp = ".upload-" + core::Uuid::NewV4().ToString();
    Fd out(
        ::openat(dir->fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
    if (out.fd < 0)
      return core::Fail(SysFail("creating object").error().Wrap("uploading to storage"));
    auto written = Copy(data, out.fd);
    if (written && ::fsync(out.fd) != 0) written = SysFail("syncing object");
    if (written && ::renameat(dir->fd, tmp.c_str(), dir->fd, segs->back().c_str()) != 0) {
      written = SysFail("storing object");
    }
    if (!written) {
      ::unlinkat(dir->fd, tmp.c_str(), 0);
      return core::Fail(written.error().Wrap("uploading to storage"));
    }
    // The rename itself survives a crash once the directory is synced.
    ::fsync(dir->fd);
    return {};
  }

  core::Status Download(std::string_view bucket, std::string_view path, ObjectSink& sink) override {
    auto segs = Segments(bucket, path);
    if (!segs) return core::Fail(segs.error().Wrap("downloading from storage"));
    auto dir = OpenParent(*segs, false);
    if (!dir) {
      if (dir.error().kind() == ErrorKind::kNotFound) {
        return core::Fail(ErrorKind::kInternal, "file not found in storage");
      }
      return core::Fail(dir.error().Wrap("downloading from storage"));
    }
    // Without O_NONBLOCK a FIFO put in an object's place would hold the open until a writer
    // came, past any deadline; only a regular file is an object.
    Fd in(::openat(dir->fd, segs->back().c_str(),
                   O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (in.fd < 0 && errno == ENOENT) {
      return core::Fail(ErrorKind::kInternal, "file not found in storage");
    }
    int flags = in.fd < 0 ? -1 : ::fcntl(in.fd, F_GETFL);
    if (flags < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        ::fcntl(in.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return core::Fail(ErrorKind::kUnavailable,
                        "downloading from storage: not a stored object: " + std::string(path));
    }
    if (auto begun = sink.Begin("application/octet-stream", std::uint64_t(st.st_size)); !begun) {
      return begun;
    }
    // The size the head declared: bytes appended later are not sent, a file cut short
    // ends the download as broken off.
    return sink.WriteFile(in.fd, std::uint64_t(st.st_size));
  }

  core::Status Delete(std::string_view bucket, const std::vector<std::string>& paths) override {
    for (const auto& path : paths) {
      auto segs = Segments(bucket, path);
      if (!segs) return core::Fail(segs.error().Wrap("deleting from storage"));
      auto dir = OpenParent(*segs, false);
      if (!dir) {
        if (dir.error().kind() == ErrorKind::kNotFound) continue;
        return core::Fail(dir.error().Wrap("deleting from storage"));
      }
      if (::unlinkat(dir->fd, segs->back().c_str(), 0) != 0 && errno != ENOENT) {
        return core::Fail(SysFail("removing object").error().Wrap("deleting from storage"));
      }
    }
    return {};
  }

 private:
  // The directory that holds the last segment, reached one segment at a time without
  // following links; create: missing directories are made.
  core::Result<Fd> OpenParent(const std::vector<std::string>& segs, bool create) const {
    Fd dir(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) return SysFail("opening storage directory");
    for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
      const char* name = segs[i].c_str();
      int next = ::openat(dir.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0 && errno == ENOENT && create) {
        if (::mkdirat(dir.fd, name, 0750) != 0 && errno != EEXIST) {
          return SysFail("creating storage directory");
        }
        next = ::openat(dir.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (next < 0) {
        // Missing while creating is the store's failure: no caller reads it as an absent object.
        if (errno == ENOENT && !create) {
          return core::Fail(ErrorKind::kNotFound, "no such directory");
        }
        if (errno == ELOOP || errno == ENOTDIR) {
          return core::Fail(ErrorKind::kForbidden, "object path leaves the storage directory");
        }
        return SysFail("opening storage directory");
      }
      dir = Fd(next);
    }
    return dir;
  }

  static core::Status Copy(BodySource& data, int fd) {
    std::vector<char> buf(kChunk);
    for (;;) {
      if (core::CurrentCancel().Stopped()) return core::Fail(ErrorKind::kTimeout, "stopped");
      auto got = data.Read(buf.data(), buf.size());
      if (!got) return core::Fail(got.error());
      if (*got == 0) return {};
      std::size_t off = 0;
      while (off < *got) {
        ssize_t n = ::write(fd, buf.data() + off, *got - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return SysFail("writing object");
        off += std::size_t(n);
      }
    }
  }

  std::string root_;
};

}  // namespace

std::shared_ptr<ObjectStore> NewLocalStorage(std::string root) {
  return std::make_shared<LocalStorage>(std::move(root));
}

}  // namespace clients
