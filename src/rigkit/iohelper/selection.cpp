/*
 * Formats hosts or nodes as a numbered table for a prompt, in human format only. A row's number is
 * its position plus one, and an optional extra row at the end stands for all. Formatting nodes
 * also reorders Nodes, so whoever reads a row number must index the list as it is left here.
 */
#include "rigkit/iohelper/selection.h"

#include <algorithm>
#include <string>
#include <tuple>

#include "io/output/table.h"
#include "util/text.h"

namespace rigkit::iohelper {
namespace {

std::string yesNo(bool b) { return b ? "Yes" : "No"; }

// Lower ranks are listed first: masters, aggregators, leaves, then unknown.
int roleRank(dravin::role::Role r) {
  switch (r) {
    case dravin::role::Role::Aggregator:
      return 1;
    case dravin::role::Role::Leaf:
      return 2;
    case dravin::role::Role::Unknown:
      return 3;
    default:
      return 0;  // Master, and any role we do not know, with the masters
  }
}

const std::string& hostnameOf(const cluster::Node& n) {
  // Returning a reference needs an object that outlives the call, hence the static empty name for
  // a node without a host.
  static const std::string none;
  return n.Host ? n.Host->Hostname() : none;
}

}  // namespace

Result<std::string> HostSelection::Format(io::output::Format format) const {
  if (format != io::output::Format::Human) return Fail(io::output::ErrUnsupportedFormat);
  io::output::TableFormatter t;
  t.SetHeader({"Index", "Hostname", "Local Host"});
  for (std::size_t i = 0; i < Hosts.size(); ++i) {
    t.Append({std::to_string(i + 1), Hosts[i]->Hostname(), yesNo(Hosts[i]->IsLocal())});
  }
  if (Multiple) t.Append({std::to_string(Hosts.size() + 1), "All Hosts", ""});
  return t.Format(format);
}

Result<std::string> NodeSelection::Format(io::output::Format format) const {
  // Tested before the format, so an empty list gives empty text in any format rather than an
  // error.
  if (Nodes.empty()) return std::string();
  // Compares role, then hostname, port and ID: an aggregator on host "b" precedes a leaf on host
  // "a", as rank 1 is below 2. The tuples only hold references, which last until the comparison is
  // done.
  std::stable_sort(Nodes.begin(), Nodes.end(), [](const cluster::Node& a, const cluster::Node& b) {
    return std::forward_as_tuple(roleRank(a.Role), hostnameOf(a), a.Port, a.DravinID) <
           std::forward_as_tuple(roleRank(b.Role), hostnameOf(b), b.Port, b.DravinID);
  });
  if (format != io::output::Format::Human) return Fail(io::output::ErrUnsupportedFormat);

  std::vector<std::string> ids;
  ids.reserve(Nodes.size());
  for (const auto& n : Nodes) ids.push_back(n.DravinID);
  const auto prefix = util::DravinIDPrefix(ids);

  io::output::TableFormatter t;
  t.SetHeader({"Index", "Dravin ID", "Host", "Role", "Port", "Process State", "Version"});
  for (std::size_t i = 0; i < Nodes.size(); ++i) {
    const auto& n = Nodes[i];
    t.Append({std::to_string(i + 1), prefix(n.DravinID), hostnameOf(n), n.Role.String(), std::to_string(n.Port),
              n.ProcessState.String(), n.Version});
  }
  // With 2 nodes this row gets number 3, the count + 1 that the selection code tests for.
  if (AllOption) t.Append({std::to_string(Nodes.size() + 1), "All Nodes", "", "", "", "", ""});
  return t.Format(format);
}

}  // namespace rigkit::iohelper
