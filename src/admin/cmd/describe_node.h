// describe-node: one node's description, or one of its properties.
#pragma once

#include <memory>
#include <string>

#include "dravin/property/property.h"
#include "rigkit/cmd/command.h"
#include "rigkit/config/env.h"
#include "util/pflag.h"
#include "util/pflag_enum.h"

namespace rigkit::admin::cmd {

struct DescribeNodeOptions {
  DescribeNodeOptions() { DravinID.MinLength = 1; }
  std::string CtlHost;
  util::PflagDravinID DravinID;  // any non-empty prefix
  dravin::property::PropertyWrapper Property;  // Unspecified: the whole description
  util::PflagEnum PropertyFlag = util::NewPflagEnum(&Property);
};

std::unique_ptr<rigkit::cmd::Command> DescribeNode(std::shared_ptr<config::Env> env);

[[nodiscard]] Status CheckDescribeNodeFlags(const DescribeNodeOptions& o);

}  // namespace rigkit::admin::cmd
