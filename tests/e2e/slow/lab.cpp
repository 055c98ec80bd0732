// The loopback SSH lab of the environment tests, built into this test
// program as well.
#include "e2e/env/lab.cpp"  // NOLINT(bugprone-suspicious-include)
