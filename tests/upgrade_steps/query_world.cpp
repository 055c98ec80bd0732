// The simulated cluster of the named-query tests, shared with these.
#include "rigkit/queries/query_world.cpp"  // NOLINT(bugprone-suspicious-include)
