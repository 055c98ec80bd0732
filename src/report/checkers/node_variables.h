// Reading one node's server variables for the node checkers: a variable
// that is missing, or no integer, becomes that node's Warning.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/check/result.h"
#include "report/checkers/helpers/helpers.h"
#include "util/number_text.h"

namespace rigkit::report::checkers {

using NodeVariables = std::map<std::string, std::string>;

inline const std::string* FindVariable(const NodeVariables& vars, const std::string& name) {
  auto it = vars.find(name);
  return it == vars.end() ? nullptr : &it->second;
}

// The variable as a decimal integer. When it is missing, the Warning of
// `resource` names `missingNode` with `missingDetail`; when it is no
// integer, it names `node` with the conversion error.
inline std::optional<std::int64_t> IntegerVariable(const NodeVariables& vars, const std::string& name,
                                                   std::string_view resource, std::string_view missingNode,
                                                   std::string_view missingDetail, std::string_view node,
                                                   std::vector<check::Result>& out) {
  const std::string* text = FindVariable(vars, name);
  if (text == nullptr) {
    out.push_back(helpers::UnavailableForNode(resource, missingNode, missingDetail));
    return std::nullopt;
  }
  auto value = util::ParseInt64(*text);
  if (!value) {
    out.push_back(helpers::UnavailableForNode(resource, node, value.error()));
    return std::nullopt;
  }
  return *value;
}

}  // namespace rigkit::report::checkers
