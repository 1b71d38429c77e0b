// Errors as values: a message, an optional cause, an optional kind and an
// optional identity for sentinel errors that callers test for.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace varnix {

// Broad classes of failure that callers branch on.
enum class ErrorKind {
  None,
  NotExist,    // a file, share, blob or token that is not there
  Exist,       // something already there
  Permission,  // refused by the OS
  Canceled,    // the operation's stop token fired
  Timeout,     // a deadline passed
  Invalid,     // malformed input
  Unavailable, // a peer could not be reached or failed on its side; worth retrying
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::None)
      : message_(std::move(message)), kind_(kind) {}

  // A sentinel: an error with an identity that `is` recognises anywhere in
  // a chain of causes. Declare one as a namespace-scope `inline const`.
  static Error sentinel(const char* id, std::string message, ErrorKind kind = ErrorKind::None) {
    Error e(std::move(message), kind);
    e.id_ = id;
    return e;
  }

  // "context: cause", keeping the cause inspectable.
  static Error wrap(std::string_view context, Error cause) {
    Error e(fmt::format("{}: {}", context, cause.message_), ErrorKind::None);
    e.code_ = cause.code_;
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  const Error* cause() const { return cause_.get(); }

  // The first kind set along the chain of causes.
  ErrorKind kind() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get())
      if (e->kind_ != ErrorKind::None) return e->kind_;
    return ErrorKind::None;
  }
  bool isKind(ErrorKind k) const { return kind() == k; }

  // True when this error or one of its causes is the sentinel s.
  bool is(const Error& s) const {
    if (s.id_ == nullptr) return false;
    for (const Error* e = this; e != nullptr; e = e->cause_.get())
      if (e->id_ == s.id_) return true;
    return false;
  }

  // A numeric detail such as an HTTP status; wrapping keeps it.
  int code() const { return code_; }
  Error& withCode(int c) {
    code_ = c;
    return *this;
  }
  Error& withKind(ErrorKind k) {
    kind_ = k;
    return *this;
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::None;
  const char* id_ = nullptr;
  int code_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = tl::expected<T, Error>;

using Unexpected = tl::unexpected<Error>;

// errorf("share %s not found") style construction with fmt syntax.
template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Returns the failure of a Result as an unexpected value.
inline Unexpected fail(Error e) { return Unexpected(std::move(e)); }
template <class... Args>
Unexpected failf(fmt::format_string<Args...> f, Args&&... args) {
  return Unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Wraps with context: wrapf(cause, "chunk {}", path) gives "chunk a.txt: <cause>".
template <class... Args>
Error wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::wrap(fmt::format(f, std::forward<Args>(args)...), std::move(cause));
}

// An operating-system error for op on path, such as
// "open /x: no such file or directory", with its kind set from errno.
Error sysError(std::string_view op, std::string_view path, int errnum);

}  // namespace varnix
