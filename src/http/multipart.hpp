#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"

// A multipart/form-data reader that pulls the body as the parts are consumed, so a file part
// can be passed on as it arrives and is never held whole in memory.
namespace http {

// The boundary of a "multipart/form-data; boundary=..." Content-Type (1 to 70 characters);
// nullopt for any other type or a missing or malformed boundary.
std::optional<std::string> MultipartBoundary(std::string_view content_type);

// The last path element of a client's file name: everything up to the last "/" is dropped
// (trailing slashes first). Empty when nothing is left.
std::string BaseFileName(std::string_view name);

enum class MultipartError {
  kMalformed,  // framing, part header or disposition not as a form sends them; a part
               // header holding a lone CR or LF, or NUL
  kTooLarge,   // the body passed the reader's bound
  kIo,         // the body could not be read (the client left, or its deadline passed)
};

struct PartHeader {
  std::string name;                     // of Content-Disposition: form-data
  std::optional<std::string> filename;  // present for file parts, reduced by BaseFileName
  std::string content_type;             // as sent (not checked), empty when absent
};

class MultipartReader {
 public:
  // Part headers (all fields of one part together) longer than this are malformed.
  static constexpr std::size_t kMaxPartHeader = 16 * 1024;

  // Reads at most max_body bytes of body; one byte more is kTooLarge.
  MultipartReader(BodyReader& body, std::string_view boundary, std::uint64_t max_body);

  // Skips what is left of the current part and reads the next part's header; nullopt after
  // the closing delimiter (the rest of the body, up to the bound, is read and dropped).
  std::expected<std::optional<PartHeader>, MultipartError> NextPart();
  // Up to n bytes of the current part's content; 0 at its end.
  std::expected<std::size_t, MultipartError> Read(char* buf, std::size_t n);

  // Body bytes taken from the request so far.
  std::uint64_t consumed() const { return consumed_; }

 private:
  enum class State { kStart, kContent, kAfterDelimiter, kDone, kFailed };

  // Appends body bytes to the window; false at the end of the body.
  std::expected<bool, MultipartError> Fill();
  std::expected<void, MultipartError> ParseHeader(std::string_view block, PartHeader& out);
  std::unexpected<MultipartError> Fail(MultipartError e);

  BodyReader& body_;
  std::string delimiter_;  // "\r\n--" + boundary
  std::uint64_t max_body_;
  std::uint64_t consumed_ = 0;
  std::string window_;  // unread bytes of the body
  std::size_t pos_ = 0;
  bool eof_ = false;
  State state_ = State::kStart;
  MultipartError error_ = MultipartError::kMalformed;
};

}  // namespace http
