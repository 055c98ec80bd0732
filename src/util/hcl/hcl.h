// The suite's HCL reader and writer: document model, parser, formatter and
// record mapping in one include.
#pragma once

#include "util/hcl/document.h"
#include "util/hcl/format.h"
#include "util/hcl/mapping.h"
#include "util/hcl/parse.h"
