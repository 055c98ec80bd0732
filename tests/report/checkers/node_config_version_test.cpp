/*
 * Exercises the checkers that compare settings, versions and build hashes across database nodes.
 * Small helpers turn variable maps or version strings into a report with leaves on one host, and
 * the tables state the results expected in order. The build-hash tests also need a release
 * service: their fixture starts a local one, points the environment at it and counts requests, so
 * that retries and grouping can be observed as well as messages. Expected texts name a node either
 * by its full ID or by its label, and the two are not interchangeable.
 */
#include "report/checkers/node_config_version.h"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "checker_run.h"
#include "connect_proxy.h"
#include "node_fixtures.h"
#include "release_service.h"
#include "support/proxy_env.h"
#include "support/test_certs.h"

namespace rigkit::report::checkers {
namespace {

using check::Status;
using dravin::role::Role;
using testhelp::Label;
using testhelp::LeavesWith;
using testhelp::NodeVars;
using testhelp::Vars;
using testing::ReportBuilder;

ReportBuilder variables(const std::vector<NodeVars>& nodes) { return LeavesWith("showVariables", nodes); }

// The labels as messages print them. Ports rise by one from 3307, so the tables list their leaves
// in the order L1, L2, L3.
const std::string l1 = Label("h1", 3307, "L1"), l2 = Label("h1", 3308, "L2"), l3 = Label("h1", 3309, "L3");

// The dravinctlInfo collector is present here but reports no installation, so checkers skip the
// host instead of complaining about a missing collector.
ReportBuilder withoutDravinctl() {
  ReportBuilder b;
  b.Data("h1", "dravinctlInfo", testing::DravinctlInfoData(""));
  return b;
}

// Values are parsed before they are grouped, so 01024 joins 1024. With more than one group a
// failure comes first, then a note per value with its nodes. A node whose value is missing or
// unreadable gets a warning and joins no group, and if that leaves no group at all, the closing
// note is the same as for a report without hosts.
TEST(ColumnstoreSegmentRowsTest, Table) {
  auto rows = [](const std::string& v) { return Vars{{"columnstore_segment_rows", v}}; };
  testhelp::RunTable("columnstoreSegmentRows", {
      {"no hosts", ReportBuilder(), {{Status::Note, "No Dravin nodes found"}}},
      {"only skipped hosts", withoutDravinctl(),
       {{Status::SkipHost, "Skipping check on host h1 because dravinctl is not installed"},
        {Status::Note, "No Dravin nodes found"}}},
      {"1024 and 01024 are one group", variables({{"L1", rows("1024")}, {"L2", rows("01024")}}),
       {{Status::Note, "columnstore_segment_rows = 1024 on all nodes"}}},
      {"two groups", variables({{"L1", rows("1024")}, {"L2", rows("4096")}, {"L3", rows("1024")}}),
       {{Status::Failure, "Not all columnstore_segment_rows are the same"},
        {Status::Note, "columnstore_segment_rows = 1024 on node(s) " + l1 + ", " + l3},
        {Status::Note, "columnstore_segment_rows = 4096 on node(s) " + l2}}},
      // The missing variable names the full DravinID, the bad value the label.
      {"missing and unreadable", variables({{"L1", {}}, {"L2", rows("many")}, {"L3", {}, "down"}}),
       {{Status::Warning, "columnstore_segment_rows unavailable on node L1: variable `columnstore_segment_rows` does "
                          "not exist in `SHOW VARIABLES` result"},
        {Status::Warning, "columnstore_segment_rows unavailable on node " + l2 + ": parsing \"many\": invalid syntax"},
        {Status::Warning, "showVariables unavailable on node " + l3 + ": down"},
        {Status::Note, "No Dravin nodes found"}}},
  });
}

// A complete set that must produce no result. Tests copy it and alter single entries, so whatever
// is reported comes from the altered entry alone.
Vars defaults() {
  return {{"default_distributed_ddl_timeout", "180000"},       {"internal_keepalive_count", "5"},
          {"internal_keepalive_timeout", "99"},                {"internal_set_keepalive_on_connections", "ON"},
          {"distributed_heartbeat_timeout", "10"},             {"heartbeat_period_ms", "150"},
          {"heartbeats_failed_before_node_failure", "200"},    {"heartbeats_failed_before_reconnect", "67"}};
}

TEST(DefaultVariablesTest, Table) {
  Vars changed = defaults();
  changed["heartbeat_period_ms"] = "150.0";
  changed["internal_set_keepalive_on_connections"] = "on";
  Vars missing = defaults();
  // Erased, not set to an empty text, so the checker meets a variable that is absent. The other
  // entries keep their defaults and stay silent.
  missing.erase("internal_keepalive_count");
  testhelp::RunTable("defaultVariables", {
      {"no hosts", ReportBuilder(), {}},
      {"every default", variables({{"L1", defaults()}, {"L2", defaults()}}), {}},
      // Compared as text: neither 150.0 nor "on" is the default.
      {"changed values", variables({{"L1", changed}}),
       {{Status::Warning, "heartbeat_period_ms is 150.0 on " + l1 + " (expected: 150)"},
        {Status::Warning, "internal_set_keepalive_on_connections is on on " + l1 + " (expected: ON)"}}},
      {"a missing variable", variables({{"L1", missing}}),
       {{Status::Warning, "internal_keepalive_count unavailable on node " + l1 +
                              ": internal_keepalive_count not found in `SHOW VARIABLES` output"}}},
  });
}

// Some numbers are spelled unusually on purpose: 1e4 must equal 10000, 0.010 must equal 0.01 and
// 3600.0 must equal 3600. The two ON settings are compared as text instead.
Vars workloadDefaults() {
  return {{"workload_management", "ON"},
          {"workload_management_memory_queuing", "ON"},
          {"workload_management_expected_aggregators", "0"},
          {"workload_management_max_connections_per_leaf", "1e4"},
          {"workload_management_max_queue_depth", "100"},
          {"workload_management_max_threads_per_leaf", "8192"},
          {"workload_management_memory_queue_threshold", "0.010"},
          {"workload_management_queue_time_warning_ratio", "0.5"},
          {"workload_management_queue_timeout", "3600.0"}};
}

TEST(DefaultWorkloadManagementTest, Table) {
  Vars changed = workloadDefaults();
  // Text settings are case-sensitive, so "on" differs from ON.
  changed["workload_management"] = "on";
  changed["workload_management_max_queue_depth"] = "200";
  // NaN parses as a number but equals nothing, so it is reported as a changed value and not as a
  // type mismatch.
  changed["workload_management_queue_time_warning_ratio"] = "NaN";
  // Text that does not parse gives the type mismatch, whose message names the field and the value
  // but no node. Numeric defaults elsewhere in the results are printed with six decimals, as in
  // 100.000000.
  changed["workload_management_max_connections_per_leaf"] = "lots";
  Vars missing = workloadDefaults();
  // One text setting and one numeric setting are removed, to show that both kinds report absence
  // with the same wording.
  missing.erase("workload_management_memory_queuing");
  missing.erase("workload_management_queue_timeout");
  testhelp::RunTable("defaultWorkloadManagement", {
      {"the defaults, also as 1e4, 0.010 and 3600.0", variables({{"L1", workloadDefaults()}}), {}},
      // Text settings name the full DravinID, numeric ones the label.
      {"changed values", variables({{"L1", changed}}),
       {{Status::Warning, "workload_management is set to on on L1 (default: ON)"},
        {Status::Warning, "Type mismatch for the field workload_management_max_connections_per_leaf, expected a "
                          "numeric value but given a string value: lots"},
        {Status::Warning, "workload_management_max_queue_depth is set to 200 on " + l1 + " (default: 100.000000)"},
        {Status::Warning,
         "workload_management_queue_time_warning_ratio is set to NaN on " + l1 + " (default: 0.500000)"}}},
      {"missing variables, spelled as the server's message is", variables({{"L1", missing}}),
       {{Status::Warning, "workload_management_memory_queuing unavailable on node " + l1 +
                              ": workload_management_memory_queuing not found in `SHOW VARIABLES` ouput"},
        {Status::Warning, "workload_management_queue_timeout unavailable on node " + l1 +
                              ": workload_management_queue_timeout not found in `SHOW VARIABLES` ouput"}}},
  });
}

// The two variables are judged separately: the missing aggregator setting gives a warning and does
// not hide the failure for the leaf setting that is OFF. The warning comes first.
TEST(FailureDetectionOnTest, Table) {
  testhelp::RunTable("failureDetectionOn", {
      {"on", variables({{"L1", {{"leaf_failure_detection", "ON"}, {"aggregator_failure_detection", "ON"}}}}), {}},
      {"off and missing", variables({{"L1", {{"leaf_failure_detection", "OFF"}}}}),
       {{Status::Warning,
         "showVariables unavailable on node " + l1 + ": Unable to get variable 'aggregator_failure_detection'"},
        {Status::Failure, "leaf_failure_detection is OFF on node " + l1 + " (recommended: ON)"}}},
      {"the gate", withoutDravinctl(),
       {{Status::SkipHost, "Skipping check on host h1 because dravinctl is not installed"}}},
  });
}

// MBC is reported even when every node agrees on it: the agreement note is followed by a warning
// and a list of nodes. With mixed modes, a node without the variable fails first and is left out
// of the lists, and the modes are sorted by name, so LLVM precedes MBC although L1 runs MBC. The
// match is exact, so mbc gets only the agreement note.
TEST(InterpreterModeTest, Table) {
  auto mode = [](const std::string& m) { return Vars{{"interpreter_mode", m}}; };
  testhelp::RunTable("interpreterMode", {
      {"no hosts", ReportBuilder(), {}},
      {"one mode", variables({{"L1", mode("INTERPRET_FIRST")}, {"L2", mode("INTERPRET_FIRST")}}),
       {{Status::Note, "interpreter mode INTERPRET_FIRST found on all nodes"}}},
      {"MBC on every node", variables({{"L1", mode("MBC")}, {"L2", mode("MBC")}}),
       {{Status::Note, "interpreter mode MBC found on all nodes"},
        {Status::Warning, "MBC interpreter_mode detected"},
        {Status::Note, "MBC interpreter_mode on:\n" + l1 + "\n" + l2}}},
      {"two modes and a node without one",
       variables({{"L1", mode("MBC")}, {"L2", mode("LLVM")}, {"L3", {}}}),
       {{Status::Failure, "interpreter_mode for " + l3 + " not found in show variables output"},
        {Status::Failure, "Inconsistent interpreter_mode configuration detected"},
        {Status::Note, "LLVM interpreter mode on:\n" + l2 + "\nMBC interpreter mode on:\n" + l1},
        {Status::Warning, "MBC interpreter_mode detected"},
        {Status::Note, "MBC interpreter_mode on:\n" + l1}}},
      {"mbc in lower case is not MBC", variables({{"L1", mode("mbc")}}),
       {{Status::Note, "interpreter mode mbc found on all nodes"}}},
  });
}

// h1 with leaves whose describe-node records carry these versions; an
// empty version stands for an entry with neither record nor error.
ReportBuilder versions(const std::vector<std::pair<std::string, std::string>>& nodes) {
  ReportBuilder b;
  std::vector<testing::NodeSpec> specs;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // Ports count up from 3307 by position, which makes the first three nodes fit the labels l1,
    // l2 and l3.
    specs.push_back({nodes[i].first, Role::Leaf, 3307 + static_cast<int>(i), 1});
  }
  testhelp::NodeHost(b, "h1", specs, 1000);
  auto data = testing::NodesData(specs);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].second.empty()) {
      // Replaces the whole entry, so that only the ID is left and the checker has neither
      // properties nor an error to read.
      data[i] = {{"DravinID", nodes[i].first}};
    } else {
      data[i]["Props"]["version"] = nodes[i].second;
    }
  }
  // Stored after NodeHost has set up the host, so that the edited list is the one the checker
  // sees.
  b.Data("h1", "nodes", data);
  return b;
}

TEST(DravinVersionsTest, Table) {
  ReportBuilder failed = versions({{"L1", "8.5.12"}});
  // The failed node sits on a second host. It gets a warning and is then ignored, so the one
  // version left still counts as running on all nodes.
  testhelp::NodeHost(failed, "h2", {{"L9", Role::Leaf, 3306, 1, "describe-node failed"}}, 1000);
  testhelp::RunTable("dravinVersions", {
      {"no hosts", ReportBuilder(), {{Status::Note, "No Dravin nodes found"}}},
      {"one version", versions({{"L1", "8.5.12"}, {"L2", "8.5.12"}}), {{Status::Note, "version 8.5.12 running on all nodes"}}},
      {"two versions", versions({{"L1", "8.5.12"}, {"L2", "8.7.1"}, {"L3", "8.5.12"}}),
       {{Status::Failure, "not all Dravin versions are the same"},
        {Status::Note, "8.5.12 on " + l1 + ", " + l3},
        {Status::Note, "8.7.1 on " + l2}}},
      {"a failed record", failed,
       {{Status::Warning, "nodes unavailable on node L9: describe-node failed"},
        {Status::Note, "version 8.5.12 running on all nodes"}}},
      {"an entry with neither record nor error", versions({{"L1", "8.5.12"}, {"L2", ""}}),
       {{Status::Warning, "nodes unavailable on node L2: no describe-node record"},
        {Status::Note, "version 8.5.12 running on all nodes"}}},
  });
}

// The two hashes already differ within their first ten characters, the part used in the index
// path, so they lead to different paths.
constexpr const char* kHashA = "0123456789abcdef0123456789abcdef01234567";
constexpr const char* kHashB = "fedcba9876543210fedcba9876543210fedcba98";

// An empty argument leaves the variable out altogether, so build("8.5.12", "") is a node that
// reports a version but no hash.
Vars build(const std::string& version, const std::string& hash) {
  Vars v;
  if (!version.empty()) v["dravin_version"] = version;
  if (!hash.empty()) v["dravin_version_hash"] = hash;
  return v;
}

// Only ten characters of the hash are used, for example 8.5.12-0123456789.json. substr stops at
// the end of a shorter text, so "abc" is taken whole. Nothing is escaped here, so the tests that
// use this path keep to versions and hashes that need no escaping.
std::string indexPath(const std::string& version, const std::string& hash) {
  return "production/index/dravinserver/" + version + "-" + hash.substr(0, 10) + ".json";
}

// versionHashes against the release-service stand-in, with the proxy
// variables of the machine cleared.
class VersionHashesTest : public ::testing::Test {
 protected:
  // The service has to run before the environment is set, because its base URL goes into
  // DRAVIN_RELEASE_URL. SSL_CERT_FILE names the test CA so that the checker's TLS client accepts
  // the service's certificate. The assertions stop the setup before a failed result is
  // dereferenced.
  void SetUp() override {
    auto certs = testing::EnsureTestCerts();
    ASSERT_TRUE(certs) << certs.error().What();
    auto service = testing::ReleaseService::Start();
    ASSERT_TRUE(service) << service.error().What();
    service_ = std::move(*service);
    env_ = std::make_unique<testing::ScopedEnv>(std::map<std::string, std::optional<std::string>>{
        {"DRAVIN_RELEASE_URL", service_->BaseURL()}, {"SSL_CERT_FILE", certs->ca}});
  }

  std::string url(const std::string& version, const std::string& hash) const {
    return service_->BaseURL() + "/" + indexPath(version, hash);
  }
  // The warning given when no verdict could be reached: the caller's sentence about where the
  // build was found, followed by fixed text and a link.
  std::string unable(const std::string& where) const {
    return where + "\nWe were unable to check whether this is an official version\nFor more details, see " +
           testhelp::DocLink("check-version");
  }

  // Declared first, so proxy variables are cleared before SetUp runs and restored last. Members
  // are destroyed in reverse order, so env_ also stops pointing at the service before service_ is
  // destroyed.
  testing::ClearedProxyEnvironment noProxy_;
  std::unique_ptr<testing::ReleaseService> service_;
  std::unique_ptr<testing::ScopedEnv> env_;
};

TEST_F(VersionHashesTest, Table) {
  // The last status in a list serves further requests too: {503} answers all three tries, while
  // {503, 200} fails once and then succeeds. The request count is the only visible sign of retries
  // and of nodes sharing one lookup.
  struct Case {
    std::string name;
    ReportBuilder report;
    std::map<std::string, std::vector<int>> statuses;  // path -> answers
    std::vector<check::Result> want;
    int requests;
  };
  const std::string a = indexPath("8.5.12", kHashA), b = indexPath("8.5.12", kHashB);
  const std::string onAll = "Dravin version 8.5.12 (commit hash " + std::string(kHashA) + ") is present on all nodes";
  // The result once three tries are used up: a failure with the URL and the last status, then a
  // warning that the build could not be checked. A 404 does not come here, as it is a verdict and
  // is asked for once.
  auto failing = [&](int status) {
    return std::vector<check::Result>{
        {Status::Failure, "GET " + url("8.5.12", kHashA) + ": the release service answered with status " +
                              std::to_string(status)},
        {Status::Warning, unable(onAll)}};
  };
  // Nodes are grouped by version and hash, and each group is looked up once: two nodes with hash A
  // cost one request, and A with B on two nodes costs two. An official build gives no result. A
  // node lacking either variable gets a failure and causes no request.
  std::vector<Case> cases{
      {"no group asks nothing", ReportBuilder(), {}, {}, 0},
      {"an official build, asked once for all nodes",
       variables({{"L1", build("8.5.12", kHashA)}, {"L2", build("8.5.12", kHashA)}}), {{a, {200}}}, {}, 1},
      {"a 404 is not official", variables({{"L1", build("8.5.12", kHashA)}}), {{a, {404}}},
       {{Status::Failure, "the commit hash " + std::string(kHashA) + " found on all nodes, is not an official release"}},
       1},
      {"two hashes of one version",
       variables({{"L1", build("8.5.12", kHashA)}, {"L2", build("8.5.12", kHashB)}, {"L3", build("8.5.12", kHashB)}}),
       {{a, {200}}, {b, {404}}},
       {{Status::Failure, "the commit hash " + std::string(kHashB) + " on " + l2 + " " + l3 +
                              " is not an official release"}},
       2},
      {"503 three times", variables({{"L1", build("8.5.12", kHashA)}}), {{a, {503}}}, failing(503), 3},
      {"407 three times", variables({{"L1", build("8.5.12", kHashA)}}), {{a, {407}}}, failing(407), 3},
      {"429 three times", variables({{"L1", build("8.5.12", kHashA)}}), {{a, {429}}}, failing(429), 3},
      {"500 three times", variables({{"L1", build("8.5.12", kHashA)}}), {{a, {500}}}, failing(500), 3},
      {"503 then 200 is official", variables({{"L1", build("8.5.12", kHashA)}}), {{a, {503, 200}}}, {}, 2},
      {"a short hash is used whole", variables({{"L1", build("8.5.12", "abc")}}),
       {{"production/index/dravinserver/8.5.12-abc.json", {200}}}, {}, 1},
      {"missing variables", variables({{"L1", build("8.5.12", "")}, {"L2", build("", kHashA)}}), {},
       {{Status::Failure, "dravin_version_hash for " + l1 + " not found in show variables output"},
        {Status::Failure, "dravin_version for " + l2 + " not found in show variables output"}},
       0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& [path, answers] : c.statuses) service_->SetStatuses(path, answers);
    // One service lasts through all the cases and its counter keeps rising, so the count before
    // the run is subtracted afterwards.
    const int before = service_->Requests();
    EXPECT_EQ(testhelp::RunChecker("versionHashes", c.report), c.want);
    EXPECT_EQ(service_->Requests() - before, c.requests);
  }
}

TEST_F(VersionHashesTest, UnreachableAndDroppedServices) {
  // Two builds form two groups. Each unanswered group gives a failure and a warning, so four
  // results are expected, with 8.5.12 at 0 and 1 and 8.7.1 at 2 and 3.
  ReportBuilder two = variables({{"L1", build("8.5.12", kHashA)}, {"L2", build("8.7.1", kHashB)}});
  {
    // A loopback port where nothing listens.
    testing::ScopedEnv closed({{"DRAVIN_RELEASE_URL", std::string("https://127.0.0.1:9")}});
    // The unreachable address applies only inside this block. Once it ends, the variable points at
    // the local service again for the calls below.
    auto got = testhelp::RunChecker("versionHashes", two);
    const std::string path = "https://127.0.0.1:9/" + indexPath("8.5.12", kHashA);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], (check::Result{Status::Failure,
                                     "GET " + path + ": connect 127.0.0.1:9: Connection refused"}));
    // With a second build in the report, the text lists the nodes instead of saying "all nodes".
    EXPECT_EQ(got[1], (check::Result{Status::Warning,
                                     unable("Dravin version 8.5.12 (commit hash " + std::string(kHashA) +
                                            ") is present on the following nodes:\n" + l1)}));
    EXPECT_EQ(got[3].Status, Status::Warning);
  }
  // Three dropped connections: no answer at all.
  service_->DropConnections(3);
  auto dropped = testhelp::RunChecker("versionHashes", variables({{"L1", build("8.5.12", kHashA)}}));
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].Status, Status::Failure);
  // Only the start is compared, which leaves the rest of the TLS error text open.
  EXPECT_TRUE(dropped[0].Msg.starts_with("GET " + url("8.5.12", kHashA) + ": TLS handshake")) << dropped[0].Msg;
  EXPECT_EQ(dropped[1].Msg, unable("Dravin version 8.5.12 (commit hash " + std::string(kHashA) +
                                   ") is present on all nodes"));
  EXPECT_EQ(service_->Drops(), 3);
  // The connections were dropped before a request could be read, so they count as drops and not as
  // requests. Zero can be tested directly because each test gets its own fixture and service.
  EXPECT_EQ(service_->Requests(), 0);
  // One dropped connection, then an answer.
  service_->SetStatuses(indexPath("8.5.12", kHashA), {200});
  service_->DropConnections(1);
  EXPECT_EQ(testhelp::RunChecker("versionHashes", variables({{"L1", build("8.5.12", kHashA)}})),
            std::vector<check::Result>{});
  // The drop counter is a running total: three from before plus this one. The second try gets the
  // 200, so just one request is counted.
  EXPECT_EQ(service_->Drops(), 4);
  EXPECT_EQ(service_->Requests(), 1);
}

TEST_F(VersionHashesTest, ThroughTheProxyOfTheEnvironment) {
  auto proxy = testing::ConnectProxy::Start();
  ASSERT_TRUE(proxy) << proxy.error().What();
  // The fixture has cleared the proxy variables, so this one alone decides the route, and it is
  // removed again when the test ends.
  testing::ScopedEnv viaProxy({{"HTTPS_PROXY", (*proxy)->URL()}});
  service_->SetStatuses(indexPath("8.5.12", kHashA), {200});
  EXPECT_EQ(testhelp::RunChecker("versionHashes", variables({{"L1", build("8.5.12", kHashA)}})),
            std::vector<check::Result>{});
  EXPECT_EQ((*proxy)->Targets(), std::vector<std::string>{service_->BaseURL().substr(8)});
  EXPECT_EQ(service_->Requests(), 1);
}

TEST(OfficialVersionURLTest, EscapesThePathText) {
  // The base has a path of its own, /v1, which must be kept in front of the index path. Only the
  // URL is built, so nothing needs to listen on this port.
  testing::ScopedEnv base({{"DRAVIN_RELEASE_URL", std::string("https://127.0.0.1:9/v1")}});
  EXPECT_EQ(officialVersionURL("8.5.12", kHashA), "https://127.0.0.1:9/v1/production/index/dravinserver/8.5.12-0123456789.json");
  // A space, slash, hash sign or question mark in the version or hash is percent-encoded, so it
  // cannot add a path segment or start a query or fragment. "a#b?c" has five characters and is
  // therefore used whole.
  EXPECT_EQ(officialVersionURL("8.5 beta/1", "a#b?c"), "https://127.0.0.1:9/v1/production/index/dravinserver/8.5%20beta%2F1-a%23b%3Fc.json");
}

}  // namespace
}  // namespace rigkit::report::checkers
