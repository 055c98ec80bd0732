// Small text checks shared by tests that compare what the programs print.
#pragma once

#include <string>
#include <vector>

namespace rigkit::testing {

// Whether `part` occurs anywhere in `text`.
bool Has(const std::string& text, const std::string& part);

// The first of `parts` that does not occur in `text` after the one before
// it; empty when all occur in that order.
std::string MissingInOrder(const std::string& text, const std::vector<std::string>& parts);

// Replaces " on <host> (" by " on * (" so lines that arrive in any host order
// can be compared as one text.
std::string HideHosts(const std::string& text);

}  // namespace rigkit::testing
