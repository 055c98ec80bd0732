// The checker over the failures recorded for hosts that could not be
// collected.
#pragma once

#include "report/checkers/catalogue.h"

namespace rigkit::report::checkers {

// "collectionErrors": a Failure and a Note with the error's lines per host
// whose collection failed.
Checker CollectionErrorsChecker();

}  // namespace rigkit::report::checkers
