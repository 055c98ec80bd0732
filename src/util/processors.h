// How many processors this process may run on.
#pragma once

namespace rigkit::util {

// The processors of this process's affinity mask; the count of online
// processors (which reads sysfs) only when the mask cannot be read. At
// least 1.
int ProcessorCount();

}  // namespace rigkit::util
