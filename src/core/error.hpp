#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace core {

// The closed set of failure kinds; StatusFor maps them to HTTP statuses without matching texts.
enum class ErrorKind {
  kInternal,
  kInvalid,
  kNotFound,
  kConflict,
  kForbidden,
  kUnauthorized,
  kTooMany,
  kDatabase,
  kUnavailable,
  kTimeout,
  kPreconditionFailed,  // a conditional write met another version of the record
};

// A failure with its wrapped message chain ("creating deadline: " + cause).
class Error {
 public:
  Error(ErrorKind kind, std::string message, std::string sqlstate = {})
      : kind_(kind), message_(std::move(message)), sqlstate_(std::move(sqlstate)) {}

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // SQLSTATE of a database error ("23505"), empty otherwise.
  const std::string& sqlstate() const { return sqlstate_; }

  // What the client is told, when someone answering for the failure set it; empty otherwise.
  // A failure of the server's kinds without it is answered "internal error".
  const std::string& text() const { return text_; }
  Error WithText(std::string text) const {
    Error e = *this;
    e.text_ = std::move(text);
    return e;
  }

  // Prefixes the message, keeping kind, SQLSTATE and the client's text: Wrap("creating deadline").
  Error Wrap(std::string_view prefix) const {
    std::string m;
    m.reserve(prefix.size() + 2 + message_.size());
    m.append(prefix).append(": ").append(message_);
    Error e(kind_, std::move(m), sqlstate_);
    e.text_ = text_;
    return e;
  }

 private:
  ErrorKind kind_;
  std::string message_;
  std::string sqlstate_;
  std::string text_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// The one map from a failure's kind to the status of its answer: below 500 the request's
// fault, from 500 the server's.
constexpr int StatusFor(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInvalid:
      return 400;
    case ErrorKind::kNotFound:
      return 404;
    case ErrorKind::kConflict:
      return 409;
    case ErrorKind::kForbidden:
      return 403;
    case ErrorKind::kUnauthorized:
      return 401;
    case ErrorKind::kTooMany:
      return 429;
    case ErrorKind::kUnavailable:
      return 503;
    case ErrorKind::kTimeout:
      return 504;
    case ErrorKind::kPreconditionFailed:
      return 412;
    case ErrorKind::kInternal:
    case ErrorKind::kDatabase:
      break;
  }
  return 500;
}

}  // namespace core
