/*
 * Builds chains of errors and walks them from the outermost to the root cause.
 */
#include "util/error.h"

namespace rigkit {

Error::Error(std::string message) : impl_(std::make_shared<Impl>(Impl{std::move(message), nullptr, {}})) {}

std::string Error::What() const {
  std::string out = impl_->message;
  for (const Error* c = Cause(); c != nullptr; c = c->Cause()) {
    // An empty message is skipped with its separator, so no ": " stands alone.
    if (c->impl_->message.empty()) continue;
    if (!out.empty()) out += ": ";
    out += c->impl_->message;
  }
  return out;
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // Compares the shared pointer: copies match, separately made errors with equal text do not.
    if (e->impl_ == target.impl_) return true;
  }
  return false;
}

Error Error::Wrap(Error cause, std::string context) {
  Error e(std::move(context));
  e.mut().cause = std::make_shared<const Error>(std::move(cause));
  return e;
}

}  // namespace rigkit
