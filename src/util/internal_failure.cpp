/*
 * Holds failure texts in one process-wide list, guarded by g_mu, from the threads that record them
 * until a caller takes the oldest and clears the rest.
 */
#include "util/internal_failure.h"

#include <mutex>
#include <vector>

namespace rigkit::util {
namespace {

std::mutex g_mu;
std::vector<std::string>& failures() {
  static std::vector<std::string> f;
  return f;
}

}  // namespace

std::string InternalErrorText(const std::exception_ptr& caught) {
  try {
    // Rethrowing is the way to get at the exception's type; the pointer must not be null.
    std::rethrow_exception(caught);
  } catch (const std::exception& e) {
    return std::string("internal error: ") + e.what();
  } catch (...) {
    return "internal error: an exception of unknown type";
  }
}

void RecordInternalFailure(std::string text) {
  std::lock_guard lock(g_mu);
  failures().push_back(std::move(text));
}

std::optional<std::string> TakeInternalFailure() {
  std::lock_guard lock(g_mu);
  std::optional<std::string> first;
  if (!failures().empty()) first = std::move(failures().front());
  failures().clear();
  return first;
}

}  // namespace rigkit::util
