// The role of a partition replica as SHOW CLUSTER STATUS writes it.
#pragma once

#include <string>
#include <string_view>

namespace rigkit::queries::partition_role {

class PartitionRole {
 public:
  explicit PartitionRole(std::string_view text) : text_(text) {}

  const std::string& String() const { return text_; }

  // A replica: exactly "sync slave" or "async slave".
  bool IsSlave() const;

 private:
  std::string text_;
};

}  // namespace rigkit::queries::partition_role
