// Ports for servers that tests start on loopback.
#pragma once

namespace rigkit::testing {

// A TCP port of 127.0.0.1 that was free when asked.
int FreeLoopbackPort();

}  // namespace rigkit::testing
