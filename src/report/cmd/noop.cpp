/*
 * Keeps one function-local instance, built on the first call and shared afterwards.
 */
#include "report/cmd/noop.h"

namespace rigkit::report::cmd {

NoOp& NoOpIO() {
  static NoOp io;
  return io;
}

}  // namespace rigkit::report::cmd
