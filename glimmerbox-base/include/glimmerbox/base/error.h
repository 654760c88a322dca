#pragma once
// The one error type of the project. Fallible operations return Result<T>; the message is
// meant for a human and is built on the error path from a fixed text and the cause, e.g.
// "failed to open database: unable to open database file".

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace glimmerbox::base {

// Few codes on purpose: callers branch on the kind of failure, and read the message for the rest.
enum class ErrorCode {
  kInternal,          // a broken assumption or an unexpected failure of a library
  kInvalidInput,      // the caller's input was refused (bad JSON, bad parameter)
  kNotFound,          // the thing asked for does not exist
  kAlreadyExists,     // the thing to create is there already
  kTimeout,           // a time limit ran out before the operation finished
  kCancelled,         // the operation was cancelled by its owner
  kClosed,            // the other end of a channel or connection is gone
  kBusy,              // the resource is in use; trying again later may work
  kIo,                // the file system, a pipe, a socket or a child process failed
  kUnavailable,       // a peer or service did not answer or refused
  kPermissionDenied,  // the caller is not allowed to do this
};

// Stable lower-case name of a code, for logs and JSON ("timeout", "not_found", ...).
std::string_view error_code_name(ErrorCode code);

struct Error {
  ErrorCode code = ErrorCode::kInternal;
  std::string message;

  Error() = default;
  Error(ErrorCode c, std::string msg) : code(c), message(std::move(msg)) {}

  // The same error with a prefix naming the operation that failed; the prefix carries its own
  // separator so that the wording stays the caller's ("failed to load model: " + cause).
  [[nodiscard]] Error prefixed(std::string_view prefix) const {
    return Error(code, std::string(prefix) + message);
  }

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Shorthand for the error side of a Result: `return fail(ErrorCode::kNotFound, "no such frame");`
inline std::unexpected<Error> fail(ErrorCode code, std::string message) {
  return std::unexpected<Error>(Error(code, std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace glimmerbox::base
