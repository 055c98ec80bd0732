/*
 * Checks how an operator picks hosts or nodes from a numbered table, with scripted input and
 * captured output. A fixture wires an environment from a fixed host list, a map of the nodes each
 * host reports and the text of the answers; the selection functions then read the answer through
 * the io manager, and the tests compare the result and what was printed. Rows count from 1, and
 * where several may be chosen one more row after the last stands for all of them. A single
 * candidate is taken without a question, whereas a real choice fails when the io manager may not
 * ask. The last test formats the selection tables directly, without a fixture.
 */
#include "rigkit/iohelper/select.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "io/manager.h"
#include "io/streams.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/iohelper/selection.h"

namespace rigkit::iohelper {
namespace {

using dravin::process_state::ProcessState;
using dravin::role::Role;

// Serves a fixed host list. Transaction fails without calling the function it is given, so a
// selection that tried to change the registry would get an error.
class Registry final : public config::StateStore {
 public:
  explicit Registry(system::HostList hosts) : hosts_(std::move(hosts)) {}
  const system::HostList& Read() const override { return hosts_; }
  Status Transaction(const Context&, const config::TransactionFunc&) override {
    return Fail(Error("read-only registry"));
  }

 private:
  system::HostList hosts_;
};

// The flag decides between a local and a remote host, which the host table shows as Yes or No.
system::HostPtr host(const std::string& name, bool local = false) {
  if (local) return std::make_shared<system::LocalHost>(name, "dravinctl", "", "", "");
  return std::make_shared<system::RemoteHost>(name, "dravinctl", "", "", "", nullptr);
}

// Host is left unset. SelectNodes must return it filled, and a test that formats nodes directly
// has to set it itself.
cluster::Node node(std::string id, Role role, std::int64_t port) {
  cluster::Node n;
  n.DravinID = std::move(id);
  n.Role = role;
  n.Port = port;
  n.ProcessState = ProcessState::Running;
  n.Version = "8.1.2";
  return n;
}

// An environment with scripted answers: hosts in registry order, and the
// nodes each host's list-nodes reports (a host missing from the map fails).
struct Fixture {
  // The registry and the snapshot get the same host list. The node map is moved into the listing
  // callback, which looks hosts up by name: a host mapped to an empty list succeeds with no nodes,
  // but one absent from the map fails with "cannot reach".
  Fixture(system::HostList hosts, std::map<std::string, std::vector<cluster::Node>> nodes, std::string answers)
      : out(std::make_shared<io::BufferWriter>()), log(std::make_shared<io::BufferWriter>()) {
    io = std::make_shared<io::Manager>(std::make_shared<io::StringReader>(std::move(answers)), out, log);
    // The same manager is kept in the fixture and in the environment, so a test can still change
    // the format or the interactive mode after construction and the selection will see it.
    env.Io = io;
    env.State = std::make_shared<Registry>(hosts);
    env.Snapshot = std::make_shared<cluster::Snapshot>(
        io, nullptr, hosts, 2,
        [nodes = std::move(nodes)](const Context&, const system::HostPtr& h) -> Result<std::vector<cluster::Node>> {
          auto it = nodes.find(h->Hostname());
          if (it == nodes.end()) return Fail(Errorf("cannot reach {}", h->Hostname()));
          return it->second;
        });
  }
  std::shared_ptr<io::BufferWriter> out, log;
  std::shared_ptr<io::Manager> io;
  config::Env env;
};

// Keeps the order of the list, so comparisons with it also check the order of the hosts.
std::vector<std::string> names(const system::HostList& hosts) {
  std::vector<std::string> out;
  for (const auto& h : hosts) out.push_back(h->Hostname());
  return out;
}

// With three hosts, rows 1 to 3 are the hosts and row 4, where it is offered, is all of them. Only
// h1 is local.
const system::HostList kThree = {host("h1", true), host("h2"), host("h3")};

TEST(SelectHostsTest, RowsAndAllRow) {
  struct Case {
    std::string answer;
    std::vector<std::string> hosts;  // empty: the error below
    std::string error;
  };
  // 5 is one past the all row. 0 and -1 parse as numbers, so they are rejected as an index and not
  // as input.
  const std::vector<Case> cases = {
      {"1\n", {"h1"}, ""},
      {"3\n", {"h3"}, ""},
      {" 2 \n", {"h2"}, ""},
      {"\n\n2\n", {"h2"}, ""},  // an empty line is asked again
      {"4\n", {"h1", "h2", "h3"}, ""},
      {"5\n", {}, "invalid index 5"},
      {"0\n", {}, "invalid index 0"},
      {"-1\n", {}, "invalid index -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    Fixture f(kThree, {}, c.answer);
    auto got = SelectHosts(f.env);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().What();
      EXPECT_EQ(names(*got), c.hosts);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().What(), c.error);
    }
  }
}

TEST(SelectHostsTest, TableAndPrompt) {
  // An empty line, then a valid answer: two prompts are expected but only one table.
  Fixture f(kThree, {}, "\n1\n");
  ASSERT_TRUE(SelectHosts(f.env));
  const std::string out = f.out->Contents();
  HostSelection table;
  table.Hosts = kThree;
  table.Multiple = true;
  auto text = table.Format(io::output::Format::Human);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("All Hosts"), std::string::npos);
  EXPECT_NE(text->find("Local Host"), std::string::npos);
  // rfind with position 0 tests for a prefix. The output must begin with the table, and the check
  // below then leaves room for nothing but the two prompts.
  EXPECT_EQ(out.rfind(*text, 0), 0U) << out;
  // Asked twice: the empty line was no answer.
  EXPECT_EQ(out.substr(text->size()), "Select host(s): Select host(s): ");
}

// There is no all row when one host is wanted, so 4 is out of range for three hosts although
// SelectHosts accepts it.
TEST(SelectHostTest, ExactlyOne) {
  struct Case {
    std::string answer;
    std::string host;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"1\n", "h1", ""},
      {"3\n", "h3", ""},
      {"4\n", "", "invalid index 4"},
      {"0\n", "", "invalid index 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    Fixture f(kThree, {}, c.answer);
    auto got = SelectHost(f.env);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().What();
      EXPECT_EQ((*got)->Hostname(), c.host);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().What(), c.error);
    }
    EXPECT_NE(f.out->Contents().find("Select host: "), std::string::npos);
    EXPECT_EQ(f.out->Contents().find("All Hosts"), std::string::npos);
  }
}

TEST(SelectHostsTest, NotANumber) {
  // The answer as trimmed, then the number parser's reason.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"two\n", "invalid input two: "}, {"   \n", "invalid input : "}, {"2x\n", "invalid input 2x: "},
      {"+\n", "invalid input +: "},     {"1.5\n", "invalid input 1.5: "},
      {"99999999999999999999\n", "invalid input 99999999999999999999: "},
  };
  for (const auto& [answer, prefix] : cases) {
    SCOPED_TRACE(answer);
    Fixture f(kThree, {}, answer);
    auto many = SelectHosts(f.env);
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().What().rfind(prefix, 0), 0U) << many.error().What();
    EXPECT_GT(many.error().What().size(), prefix.size()) << "the parser's reason follows";
    // The first selection has consumed the answer, so the second needs a fixture with its own
    // input.
    Fixture g(kThree, {}, answer);
    auto one = SelectHost(g.env);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().What().rfind(prefix, 0), 0U) << one.error().What();
  }
}

TEST(SelectHostsTest, NoOrOneHost) {
  // The input is empty as well, so the message shows that the lack of hosts is noticed before
  // anything is read.
  Fixture none({}, {}, "");
  auto a = SelectHosts(none.env);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().What(), "no hosts available");
  auto b = SelectHost(none.env);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().What(), "no hosts available");

  // One host is taken without asking, in JSON and non-interactive mode too.
  for (int mode = 0; mode < 3; ++mode) {
    SCOPED_TRACE(mode);
    Fixture one({host("only")}, {}, "");
    // Mode 0 keeps the default settings. No answer is scripted in any mode and the output must
    // stay empty, which rules out both a table and a prompt.
    if (mode == 1) one.io->SetFormat(io::output::Format::JSON);
    if (mode == 2) one.io->SetInteractive(false);
    auto many = SelectHosts(one.env);
    ASSERT_TRUE(many) << many.error().What();
    EXPECT_EQ(names(*many), std::vector<std::string>{"only"});
    auto single = SelectHost(one.env);
    ASSERT_TRUE(single) << single.error().What();
    EXPECT_EQ((*single)->Hostname(), "only");
    EXPECT_EQ(one.out->Contents(), "");
  }
}

TEST(SelectHostsTest, NoWayToAsk) {
  // JSON: nothing printed; non-interactive text: the table, then the failure.
  Fixture json(kThree, {}, "1\n");
  // An answer is waiting in the input, so the failure comes from the format and not from input
  // that ran out.
  json.io->SetFormat(io::output::Format::JSON);
  auto a = SelectHosts(json.env);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Is(io::ErrNoInput));
  EXPECT_EQ(a.error().What(), "No input to prompt loop");
  EXPECT_EQ(json.out->Contents(), "");

  Fixture yes(kThree, {}, "1\n");
  yes.io->SetInteractive(false);
  auto b = SelectHost(yes.env);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Is(io::ErrNoInput));
  EXPECT_NE(yes.out->Contents().find("Hostname"), std::string::npos);
  EXPECT_EQ(yes.out->Contents().find("Select host"), std::string::npos);
}

// Listed out of order on purpose: each host reports its nodes unsorted.
const system::HostList kNodeHosts = {host("hb"), host("ha")};
// The rows these nodes should get: master, aggregator, leaves, unknown. Role outranks host, since
// the master on hb comes before everything on ha. Port does not decide between hosts: the leaf on
// hb has port 3307 and still follows the leaves on ha with port 3308.
const std::map<std::string, std::vector<cluster::Node>> kNodes = {
    {"hb", {node("LEAFB00000000001", Role::Leaf, 3307), node("MASTER0000000001", Role::Master, 3306)}},
    {"ha",
     {node("UNKNOWN000000001", Role::Unknown, 3309), node("LEAFA00000000002", Role::Leaf, 3308),
      node("LEAFA00000000001", Role::Leaf, 3308), node("AGG0000000000001", Role::Aggregator, 3306)}},
};

TEST(SelectNodesTest, RowsFollowTheSortedTable) {
  struct Case {
    std::string answer;
    std::vector<std::string> ids;
    std::string error;
  };
  // Six nodes make row 7 the all row, which returns them in table order and not in the order the
  // hosts reported them, and make 8 the first invalid index.
  const std::vector<Case> cases = {
      {"1\n", {"MASTER0000000001"}, ""},
      {"2\n", {"AGG0000000000001"}, ""},
      {"3\n", {"LEAFA00000000001"}, ""},  // same host and port: by identifier
      {"4\n", {"LEAFA00000000002"}, ""},
      {"5\n", {"LEAFB00000000001"}, ""},
      {"6\n", {"UNKNOWN000000001"}, ""},
      {"\n6\n", {"UNKNOWN000000001"}, ""},
      {"7\n",
       {"MASTER0000000001", "AGG0000000000001", "LEAFA00000000001", "LEAFA00000000002", "LEAFB00000000001",
        "UNKNOWN000000001"},
       ""},
      {"8\n", {}, "invalid index 8"},
      {"0\n", {}, "invalid index 0"},
      {"two\n", {}, "invalid input two"},
      {"  \n", {}, "invalid input "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    Fixture f(kNodeHosts, kNodes, c.answer);
    auto got = SelectNodes(Context::Background(), f.env);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().What();
      std::vector<std::string> ids;
      for (const auto& n : *got) ids.push_back(n.DravinID);
      EXPECT_EQ(ids, c.ids);
      // The scripted nodes carry no host, so it must have been filled in on the way through the
      // snapshot and the selection.
      ASSERT_TRUE(got->front().Host);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().What(), c.error);
    }
    // Checked for the failing answers too: the table and the prompt come before the answer is
    // judged.
    EXPECT_NE(f.out->Contents().find("All Nodes"), std::string::npos);
    EXPECT_NE(f.out->Contents().find("Select an option: "), std::string::npos);
  }
}

TEST(SelectNodesTest, EmptyOneAndFailedHost) {
  // h1 is in the map with an empty list, so listing succeeds and the error is about having no
  // nodes, not about an unreachable host.
  Fixture none({host("h1")}, {{"h1", {}}}, "");
  auto a = SelectNodes(Context::Background(), none.env);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().What(), "no nodes available");

  Fixture one({host("h1")}, {{"h1", {node("ONLY000000000001", Role::Leaf, 3306)}}}, "");
  // JSON mode cannot ask, so success here shows that the only node was taken without a prompt.
  one.io->SetFormat(io::output::Format::JSON);
  auto b = SelectNodes(Context::Background(), one.env);
  ASSERT_TRUE(b) << b.error().What();
  ASSERT_EQ(b->size(), 1U);
  EXPECT_EQ(b->front().DravinID, "ONLY000000000001");
  EXPECT_EQ(one.out->Contents(), "");

  // h2 cannot be listed: the nodes found on h1 do not save the selection.
  Fixture broken({host("h1"), host("h2")}, {{"h1", {node("N1", Role::Master, 3306), node("N2", Role::Leaf, 3307)}}},
                 "1\n");
  // Row 1 would be valid for the two nodes of h1, so the error can only come from h2.
  auto c = SelectNodes(Context::Background(), broken.env);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().What().rfind("Failed to list nodes on all hosts: ", 0), 0U) << c.error().What();
  EXPECT_NE(c.error().What().find("cannot reach h2"), std::string::npos) << c.error().What();
  Fixture broken2({host("h1"), host("h2")}, {{"h1", {node("N1", Role::Master, 3306), node("N2", Role::Leaf, 3307)}}},
                  "1\n");
  // h1 has exactly one leaf, which would be taken without asking if h2 had answered. An incomplete
  // listing must fail instead, as h2 might hold another.
  auto d = SelectNodeByRole(Context::Background(), broken2.env, Role::Leaf);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().What().rfind("Failed to list nodes on all hosts: ", 0), 0U) << d.error().What();
}

TEST(SelectNodesTest, NoWayToAsk) {
  Fixture json(kNodeHosts, kNodes, "1\n");
  json.io->SetFormat(io::output::Format::JSON);
  auto a = SelectNodes(Context::Background(), json.env);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Is(io::ErrNoInput));
  EXPECT_EQ(json.out->Contents(), "");

  Fixture yes(kNodeHosts, kNodes, "1\n");
  yes.io->SetInteractive(false);
  // Three leaves match, so a choice is needed. The table is still printed before the failure, as
  // it is for hosts.
  auto b = SelectNodeByRole(Context::Background(), yes.env, Role::Leaf);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Is(io::ErrNoInput));
  EXPECT_NE(yes.out->Contents().find("Dravin ID"), std::string::npos);
}

TEST(SelectNodeByRoleTest, OnlyTheRole) {
  struct Case {
    Role role;
    std::string answer;
    std::string id;
    std::string error;
  };
  // Rows are numbered among the matching nodes only: leaf rows 1 to 3 are rows 3 to 5 of the full
  // node table.
  const std::vector<Case> cases = {
      {Role::Unknown, "", "UNKNOWN000000001", ""},  // one candidate: not asked
      {Role::Master, "", "MASTER0000000001", ""},
      {Role::Leaf, "1\n", "LEAFA00000000001", ""},
      {Role::Leaf, "3\n", "LEAFB00000000001", ""},
      {Role::Leaf, "4\n", "", "invalid index 4"},  // no all row here
      {Role::Leaf, "x\n", "", "invalid input x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role.String() + " " + c.answer);
    Fixture f(kNodeHosts, kNodes, c.answer);
    auto got = SelectNodeByRole(Context::Background(), f.env, c.role);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().What();
      EXPECT_EQ(got->DravinID, c.id);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().What(), c.error);
    }
    EXPECT_EQ(f.out->Contents().find("All Nodes"), std::string::npos);
  }

  // Nodes exist but none has the role, which gives a different message from a cluster without
  // nodes.
  Fixture members({host("h1")}, {{"h1", {node("M1", Role::Master, 3306), node("L1", Role::Leaf, 3307)}}}, "");
  auto none = SelectNodeByRole(Context::Background(), members.env, Role::Unknown);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "no suitable nodes found");
}

TEST(NodeSelectionTest, Format) {
  // With no nodes the text is empty in each of these formats, even JSON, which is refused below
  // once there are nodes.
  NodeSelection empty;
  for (auto fmt : {io::output::Format::Human, io::output::Format::JSON, io::output::Format::Quiet}) {
    auto text = empty.Format(fmt);
    ASSERT_TRUE(text) << text.error().What();
    EXPECT_EQ(*text, "");
  }

  // Identifiers sharing their first ten characters show longer prefixes.
  NodeSelection sel;
  auto h = host("hx");
  // Given in reverse to show the sorting. The two differ only in their sixteenth and last
  // character, so no shorter prefix tells them apart.
  sel.Nodes = {node("ABCDEFGHIJKL0002", Role::Leaf, 3307), node("ABCDEFGHIJKL0001", Role::Leaf, 3307)};
  for (auto& n : sel.Nodes) n.Host = h;
  sel.AllOption = true;
  // JSON is tried first on purpose: the nodes must be sorted even though the format is refused,
  // and a Human call before it would hide a missing sort.
  auto json = sel.Format(io::output::Format::JSON);
  ASSERT_FALSE(json);
  EXPECT_TRUE(json.error().Is(io::output::ErrUnsupportedFormat));
  EXPECT_EQ(sel.Nodes.front().DravinID, "ABCDEFGHIJKL0001") << "sorted in place in any format";
  auto text = sel.Format(io::output::Format::Human);
  ASSERT_TRUE(text) << text.error().What();
  for (const std::string want : {"Index", "Dravin ID", "Process State", "Version", "ABCDEFGHIJKL0001",
                                 "ABCDEFGHIJKL0002", "All Nodes", "hx", "Leaf", "3307", "8.1.2"}) {
    EXPECT_NE(text->find(want), std::string::npos) << want << "\n" << *text;
  }
  EXPECT_LT(text->find("ABCDEFGHIJKL0001"), text->find("ABCDEFGHIJKL0002"));

  HostSelection hosts;
  // Multiple is left at its default here, so the all row must be missing. The table test above
  // sets it and expects the row.
  hosts.Hosts = kThree;
  EXPECT_TRUE(hosts.Format(io::output::Format::Quiet).error().Is(io::output::ErrUnsupportedFormat));
  auto htext = hosts.Format(io::output::Format::Human);
  ASSERT_TRUE(htext);
  EXPECT_EQ(htext->find("All Hosts"), std::string::npos);
  EXPECT_NE(htext->find("Yes"), std::string::npos);
  EXPECT_NE(htext->find("No"), std::string::npos);
}

}  // namespace
}  // namespace rigkit::iohelper
