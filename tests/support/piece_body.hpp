#pragma once

// A request body read from memory in pieces of at most `step` bytes, as the network may hand
// them over, optionally ending in a read error: for the tests and fuzz targets of the readers.

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "http/http.hpp"

namespace testsupport {

class PieceBody final : public http::BodyReader {
 public:
  explicit PieceBody(std::string data, std::size_t step = std::numeric_limits<std::size_t>::max(),
                     bool fail_at_end = false)
      : data_(std::move(data)), step_(step), fail_at_end_(fail_at_end) {}

  std::expected<std::size_t, http::BodyError> Read(char* buf, std::size_t n) override {
    if (pos_ == data_.size() && fail_at_end_) return std::unexpected(http::BodyError::kIo);
    std::size_t take = std::min({n, step_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  std::string data_;
  std::size_t step_;
  bool fail_at_end_;
  std::size_t pos_ = 0;
};

}  // namespace testsupport
