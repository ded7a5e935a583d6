/*
 * Builds error values: WithCause and Wrap keep the cause in a shared, immutable chain that Is()
 * walks from the outer error inward, and PosixError turns an errno into text, a kind and a code.
 */
#include "platform/base/error.h"

#include <cerrno>
#include <cstring>

namespace platform {

Error Error::WithCause(std::string message, Error cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Error::Is(ErrorKind kind) const {
  // The walk starts at this error itself, so an unwrapped error matches its own kind.
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

Error Wrap(std::string_view context, Error cause) {
  std::string message(context);
  message += ": ";
  message += cause.message();
  return Error::WithCause(std::move(message), std::move(cause));
}

Error PosixError(std::string_view context, int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string message(context);
  message += ": ";
  message += text;
  // Only ENOENT gets a kind of its own; the errno is kept as code() either way.
  return Error(std::move(message), errnum == ENOENT ? ErrorKind::kNotExist : ErrorKind::kGeneric,
               errnum);
}

}  // namespace platform
