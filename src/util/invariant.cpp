/*
 * Sets both hooks by constant initialisation, so they are callable before dynamic initialisers
 * run.
 */
#include "util/invariant.h"

#include "util/invariant/invariant.h"

namespace rigkit::util {

InvariantFn InvariantHook = &invariant::Invariant;
InvariantIffFn InvariantIffHook = &invariant::InvariantIff;

}  // namespace rigkit::util
