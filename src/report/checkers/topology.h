// The topology and partition checkers: the cluster as its master
// aggregator saw it (leaves and aggregators not online, latency outliers,
// availability groups sharing a host, orphans, partitions without a master
// or without a replica), and the databases each node would rebalance.
#pragma once

#include <optional>
#include <vector>

#include "report/checkers/catalogue.h"

namespace rigkit::report::checkers {

// Enters the checkers.
void RegisterTopologyCheckers(Index& index);

// The values outside Tukey's fences, with the quartiles taken as the
// medians of the lower and the upper half: beyond the outer fences
// (3 IQR) extreme, else beyond the inner ones (1.5 IQR) mild. Each list in
// ascending order; none for an empty input.
struct Outliers {
  std::vector<double> Mild;
  std::vector<double> Extreme;
};
std::optional<Outliers> FindOutliers(std::vector<double> values);

}  // namespace rigkit::report::checkers
