// The local simulated cluster of the cluster-access tests, built into this
// test program as well.
#include "rigkit/cluster_access/local_cluster.cpp"  // NOLINT(bugprone-suspicious-include)
