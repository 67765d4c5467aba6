// Documents apart from the server: the file-name rule of downloads, object names and paths on
// the wire, and the local store that keeps objects as files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include "clients/storage.hpp"
#include "core/uuid.hpp"
#include "handlers/document_handler.hpp"
#include "services/document_service.hpp"

namespace {

TEST(Documents, SanitizeFilenameReplacesWhatBreaksTheHeader) {
  struct Case {
    std::string title, want;
  };
  const std::vector<Case> cases = {
      {"A\"B/C\\D\n", "A_B_C_D_"},
      {"tab\there\r", "tab_here_"},
      {"Schriftsatz \xC3\xA4\x7F.pdf", "Schriftsatz \xC3\xA4\x7F.pdf"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(handlers::SanitizeFilename(c.title), c.want) << c.title;
}

// A title without the stored file's extension gets it; a name beyond ASCII is also given in
// RFC 8187's form, which browsers read before the plain one.
TEST(Documents, DownloadNamesCarryTheFilesExtension) {
  struct Case {
    std::string title, extension, disposition;
  };
  const std::vector<Case> cases = {
      {"Klage", ".pdf", R"(attachment; filename="Klage.pdf")"},
      {"Klageschrift.pdf", ".pdf", R"(attachment; filename="Klageschrift.pdf")"},
      {"scan.PDF", ".pdf", R"(attachment; filename="scan.PDF")"},
      {"Schreiben vom 12.03.2026", ".pdf",
       R"(attachment; filename="Schreiben vom 12.03.2026.pdf")"},
      {"Entwurf.docx", ".pdf", R"(attachment; filename="Entwurf.docx.pdf")"},
      {"A\"B/C\\D\n", "", R"(attachment; filename="A_B_C_D_")"},
      {"A\"B/C\\D\n", ".html", R"(attachment; filename="A_B_C_D_.html")"},
      {"Schriftsatz Müller", ".pdf",
       "attachment; filename=\"Schriftsatz Müller.pdf\"; "
       "filename*=UTF-8''Schriftsatz%20M%C3%BCller.pdf"},
      {"50% \"Vergleich\"; Entwurf", "", R"(attachment; filename="50% _Vergleich_; Entwurf")"},
      {"Gebühr 100%; a'b", "",
       "attachment; filename=\"Gebühr 100%; a'b\"; "
       "filename*=UTF-8''Geb%C3%BChr%20100%25%3B%20a%27b"},
      {"bad \xFF", "",
       "attachment; filename=\"bad \xEF\xBF\xBD\"; filename*=UTF-8''bad%20%EF%BF%BD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handlers::AttachmentDisposition(handlers::DownloadFilename(c.title, c.extension)),
              c.disposition)
        << c.title;
  }
}

TEST(Documents, ObjectNamesKeepOnlyAShortPlainExtension) {
  struct Case {
    std::string filename, want;
  };
  const std::vector<Case> cases = {
      {"Klageschrift.pdf", ".pdf"},
      {"scan.PDF", ".PDF"},
      {"archiv.tar.gz", ".gz"},
      {"a." + std::string(16, 'x'), "." + std::string(16, 'x')},
      {"a." + std::string(17, 'x'), ""},
      {"README", ""},
      {".profile", ""},
      {"trailing.", ""},
      {"a.p-f", ""},
      {"a.p df", ""},
      {"a.\xC3\xA4", ""},
      {"a.pdf\r\nX: y", ""},
      {"a?b#c%d e.pdf", ".pdf"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(services::ObjectExtension(c.filename), c.want) << c.filename;
  }
}

TEST(Documents, ObjectPathSegmentsAreEncodedOnTheWire) {
  EXPECT_EQ(clients::EncodeObjectPath("t/c/id_a?b#c%d e.pdf"), "t/c/id_a%3Fb%23c%25d%20e.pdf");
  EXPECT_EQ(clients::EncodeObjectPath("t/c/id_\xC3\xA4-._~"), "t/c/id_%C3%A4-._~");
}

// A source of fixed bytes for uploads.
class Bytes final : public clients::BodySource {
 public:
  explicit Bytes(std::string s) : s_(std::move(s)) {}
  core::Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::size_t k = std::min(n, s_.size() - pos_);
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  std::size_t pos_ = 0;
};

class Collect final : public clients::ObjectSink {
 public:
  core::Status Begin(std::string_view, std::optional<std::uint64_t> size) override {
    size_ = size;
    return {};
  }
  core::Status Write(std::string_view chunk) override {
    data_.append(chunk);
    return {};
  }
  std::optional<std::uint64_t> size_;
  std::string data_;
};

TEST(Documents, LocalStorageKeepsObjectsInsideItsRoot) {
  namespace fs = std::filesystem;
  auto base = fs::temp_directory_path() / ("tarvo-local-" + core::Uuid::NewV4().ToString());
  auto root = base / "root";
  auto outside = base / "outside";
  fs::create_directories(outside);
  auto store = clients::NewLocalStorage(root.string());

  Bytes data("content");
  ASSERT_TRUE(store->Upload("bucket", "t/c/d_file.txt", "text/plain", data));
  Collect got;
  ASSERT_TRUE(store->Download("bucket", "t/c/d_file.txt", got));
  EXPECT_EQ(got.data_, "content");
  EXPECT_EQ(got.size_, 7u);
  // Only the object itself: no temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "bucket/t/c"), fs::directory_iterator()),
            1);

  for (std::string path :
       {"../outside/x", "/abs/x", "t/../../outside/x", "t//x", "t/./x", "t/c/"}) {
    SCOPED_TRACE(path);
    Bytes more("x");
    EXPECT_FALSE(store->Upload("bucket", path, "", more));
    Collect sink;
    EXPECT_FALSE(store->Download("bucket", path, sink));
    EXPECT_FALSE(store->Delete("bucket", {path}));
  }
  // Links are not followed, neither as folders nor as the object.
  fs::create_directory_symlink(outside, root / "bucket/t/link");
  fs::create_symlink(outside / "secret", root / "bucket/t/c/d_link");
  { std::ofstream(outside / "secret") << "secret"; }
  Bytes via_link("x");
  EXPECT_FALSE(store->Upload("bucket", "t/link/d_x", "", via_link));
  Collect sink;
  EXPECT_FALSE(store->Download("bucket", "t/c/d_link", sink));
  EXPECT_EQ(sink.data_, "");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);

  // Deleting a missing object is no failure; a missing object is "file not found in storage".
  EXPECT_TRUE(store->Delete("bucket", {"t/c/d_file.txt", "t/c/never"}));
  auto missing = store->Download("bucket", "t/c/d_file.txt", sink);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "file not found in storage");
  fs::remove_all(base);
}

// Only a regular file is an object: a FIFO in an object's place (which would hold a plain
// open until some writer came) and a folder are refused at once, before the sink begins.
TEST(Documents, LocalStorageRefusesWhatIsNoRegularFile) {
  namespace fs = std::filesystem;
  auto root = fs::temp_directory_path() / ("tarvo-local-" + core::Uuid::NewV4().ToString());
  auto store = clients::NewLocalStorage(root.string());
  fs::create_directories(root / "bucket/t/c/folder");
  auto fifo = root / "bucket/t/c/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  for (std::string path : {"t/c/fifo", "t/c/folder"}) {
    SCOPED_TRACE(path);
    auto done = std::async(std::launch::async, [&] {
      Collect sink;
      auto got = store->Download("bucket", path, sink);
      return std::pair{got, sink.size_.has_value()};
    });
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Lets a blocked open return, so that the test ends.
      int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      done.wait();
      if (w >= 0) ::close(w);
      ADD_FAILURE() << "the download waited for a writer";
      continue;
    }
    auto [got, begun] = done.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), core::ErrorKind::kUnavailable) << got.error().message();
    EXPECT_FALSE(begun);
  }
  // The store may still replace such a thing with a real object.
  Bytes data("now a file");
  ASSERT_TRUE(store->Upload("bucket", "t/c/fifo", "text/plain", data));
  Collect sink;
  ASSERT_TRUE(store->Download("bucket", "t/c/fifo", sink));
  EXPECT_EQ(sink.data_, "now a file");
  fs::remove_all(root);
}

}  // namespace
