/*
 * Defines the two hooks with empty bodies, so conditions and messages are discarded.
 */
#include "util/invariant/invariant.h"

namespace rigkit::util::invariant {

void Invariant(bool, std::string_view, fmt::format_args) {}

void InvariantIff(bool, bool, std::string_view, fmt::format_args) {}

}  // namespace rigkit::util::invariant
