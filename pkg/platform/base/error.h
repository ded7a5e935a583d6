// Error values of the suite: a message, an optional cause kept for callers that test for it,
// and a kind for the few conditions callers branch on. Operations return Result<T> or Status.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// Conditions that callers branch on. Everything else is kGeneric.
enum class ErrorKind {
  kGeneric,
  kNotExist,  // a file or directory does not exist (ENOENT)
  kNoRows,    // a single-row query found no row
  kBusy,      // the database was locked by another connection
  kExit,      // a child process ended unsuccessfully; code() holds the exit status or -signal
  kTimeout,   // an operation ran past its time limit
  // Transient: another instance holds what the operation needs, or a remote service refused
  // the request for its rate. Worth trying again later.
  kAlreadyRunning,
  kThrottled,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric, int code = 0)
      : message_(std::move(message)), kind_(kind), code_(code) {}

  // An error whose text is `message` (already holding the cause's text where the format wants
  // it) and which keeps `cause` attached, so Is() still finds the cause's kind.
  static Error WithCause(std::string message, Error cause);

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  // errno, exit status or engine code, where the kind carries one; 0 otherwise.
  int code() const { return code_; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error in its cause chain has the kind.
  bool Is(ErrorKind kind) const;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kGeneric;
  int code_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// "context: cause message", the cause kept attached.
Error Wrap(std::string_view context, Error cause);

// "context: strerror(errnum)", with kNotExist for ENOENT. The context usually names the
// operation and the path, as in "open /x".
Error PosixError(std::string_view context, int errnum);

}  // namespace platform
