// Error values and results shared by every part of the suite.
//
// An Error is a cheap, immutable value: a message, an optional cause and an
// optional typed detail. Wrapping adds context on the way up; the full text
// reads "<context>: <cause>". Sentinel errors are compared by identity, so a
// caller can ask Is(err, ErrSomething) however deeply it was wrapped.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace rigkit {

class Error {
 public:
  // A new error with the given text and no cause.
  explicit Error(std::string message);

  // A distinct identity to compare against with Is(); define sentinels as
  // `inline const Error ErrX = Error::Sentinel("text");` in a header.
  static Error Sentinel(std::string message) { return Error(std::move(message)); }

  // This error's own message, without its causes.
  const std::string& Message() const { return impl_->message; }

  // The full text: own message, then ": " and the cause's text, recursively.
  // An empty own message yields the cause's text alone.
  std::string What() const;

  // The direct cause, or nullptr.
  const Error* Cause() const { return impl_->cause ? &*impl_->cause : nullptr; }

  // True when this error or any cause has the identity of `target`.
  bool Is(const Error& target) const;

  // The first detail of type T in this error or its causes.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (const T* v = std::any_cast<T>(&e->impl_->detail)) return v;
    }
    return nullptr;
  }

  // The detail of this error only (not its causes), when it has type T.
  template <class T>
  const T* TopDetail() const {
    return std::any_cast<T>(&impl_->detail);
  }

  // A copy of this error that carries `detail` (keeps this error's identity
  // out: the result is a new error whose cause chain is the same).
  template <class T>
  Error WithDetail(T detail) const {
    Error e(impl_->message);
    e.mut().cause = impl_->cause;
    e.mut().detail = std::move(detail);
    return e;
  }

  // Wraps `cause` under a context message.
  static Error Wrap(Error cause, std::string context);

  bool SameIdentity(const Error& other) const { return impl_ == other.impl_; }

 private:
  struct Impl {
    std::string message;
    std::shared_ptr<const Error> cause;
    std::any detail;
  };
  Impl& mut() { return const_cast<Impl&>(*impl_); }
  std::shared_ptr<const Impl> impl_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// New error from a fmt format string.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

inline Error Wrap(Error cause, std::string context) { return Error::Wrap(std::move(cause), std::move(context)); }

template <class... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(std::move(cause), fmt::format(f, std::forward<Args>(args)...));
}

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

template <class T>
const T* As(const Error& err) {
  return err.As<T>();
}

// Status helpers.
inline Status Ok() { return {}; }

}  // namespace rigkit

template <>
struct fmt::formatter<rigkit::Error> : fmt::formatter<std::string> {
  auto format(const rigkit::Error& e, format_context& ctx) const { return fmt::formatter<std::string>::format(e.What(), ctx); }
};
