// The suite's HCL reader and writer: document model, parser, formatter,
// record mapping and the flat form for decoding in one include.
#pragma once

#include "util/hcl/document.h"
#include "util/hcl/flat_decode.h"
#include "util/hcl/flat_document.h"
#include "util/hcl/format.h"
#include "util/hcl/mapping.h"
#include "util/hcl/parse.h"
