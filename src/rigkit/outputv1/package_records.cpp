/*
 * Renders the installed packages as JSON or as a table, in the order the caller filled the list:
 * nothing is sorted, merged or grouped by host here, and every other format is refused with
 * ErrUnsupportedFormat.
 */
#include "rigkit/outputv1/package_records.h"

#include <nlohmann/json.hpp>

#include "io/output/json.h"
#include "io/output/table.h"

namespace rigkit::outputv1 {

namespace out = io::output;

Result<std::string> ListVersions::Format(out::Format format) const {
  switch (format) {
    case out::Format::JSON: {
      // Starts as an explicit array so that an empty list prints as []; a default-constructed
      // value would print as null.
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const auto& p : Packages) {
        nlohmann::ordered_json j;
        j["host"] = p.Host;
        j["package"] = p.Package;
        j["version"] = p.Version;
        j["active"] = p.Active;
        list.push_back(std::move(j));
      }
      nlohmann::ordered_json j;
      j["versions"] = std::move(list);
      return out::MarshalJSON(j);
    }
    case out::Format::Human: {
      // Without packages the table is skipped, so no lone header row appears.
      if (Packages.empty()) return std::string("No versions found\n");
      out::TableFormatter t;
      t.SetHeader({"Host", "Package", "Version", "Active"});
      for (const auto& p : Packages) t.Append({p.Host, p.Package, p.Version, p.Active ? "Yes" : "No"});
      return t.Format(format);
    }
    default:
      return Fail(out::ErrUnsupportedFormat);
  }
}

}  // namespace rigkit::outputv1
