#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace http {

// A multipart/form-data body (RFC 7578) read part by part as it arrives, so that an upload
// is consumed as a stream and never copied whole.
class FormDataReader {
 public:
  enum class Failure {
    kMalformed,  // not a well-formed form (also: the body ended before the closing delimiter)
    kTooLarge,   // more body bytes than the reader's bound
    kRead,       // the body could not be read (client gone, time-out)
  };

  struct Part {
    std::string name;                     // the Content-Disposition "name"
    std::optional<std::string> filename;  // set for a file part, even when empty
    std::string content_type;
  };

  // The boundary of a Content-Type of media type multipart/form-data (letter case ignored);
  // nullopt for any other type or without a usable boundary.
  static std::optional<std::string> Boundary(std::string_view content_type);

  // Reads r's body, at most max_bytes of it.
  FormDataReader(Request& r, std::string boundary, std::size_t max_bytes);

  // The header of the next part, skipping what is left of the current one; nullopt after
  // the closing delimiter.
  std::expected<std::optional<Part>, Failure> Next();
  // Content of the current part; 0 at its end.
  std::expected<std::size_t, Failure> Read(char* buf, std::size_t n);

 private:
  enum class State { kStart, kContent, kAfterContent, kDone };

  // Appends more of the body to buf_; false at its end.
  std::expected<bool, Failure> Fill();
  // Parses the delimiter line's rest and the part header that follows.
  std::expected<std::optional<Part>, Failure> ReadHeader();

  Request& request_;
  std::string delimiter_;  // "\r\n--" + boundary
  std::size_t max_bytes_;
  std::size_t read_bytes_ = 0;
  bool eof_ = false;
  std::string buf_;
  std::string chunk_;    // each read of the body lands here first
  std::size_t pos_ = 0;  // first unconsumed byte of buf_
  State state_ = State::kStart;
};

}  // namespace http
