// The loopback SSH hosts of the end-to-end environment tests, shared with
// these.
#include "e2e/env/lab.cpp"  // NOLINT(bugprone-suspicious-include)
