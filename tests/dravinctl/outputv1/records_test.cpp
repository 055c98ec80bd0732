/*
 * Checks how the output records decode from JSON and print in each format. A typical case fills a
 * record with UnmarshalJSON, passes it to render and compares the resulting string; several feed
 * the JSON output into a second record and compare the two. Rendering has a side effect: a node
 * list is put in order when it is formatted, so later assertions in that test rely on earlier
 * ones.
 */
#include <gtest/gtest.h>

#include "dravinctl/outputv1/api_version.h"
#include "dravinctl/outputv1/describe_node.h"
#include "dravinctl/outputv1/env.h"
#include "dravinctl/outputv1/members.h"
#include "dravinctl/outputv1/nodes.h"
#include "dravinctl/outputv1/query.h"
#include "dravinctl/outputv1/secure.h"
#include "dravinctl/outputv1/simple.h"
#include "util/text.h"

namespace rigkit::dravinctl::outputv1 {
namespace {

using io::output::Format;
using dravin::property::Property;

// Folds both outcomes into one string, with errors as "ERR " plus their message, so one EXPECT_EQ
// can cover success or refusal. The reference is const, yet formatting a ListNodes still reorders
// its Nodes.
std::string render(const io::output::Formatter& f, Format format) {
  auto out = f.Format(format);
  if (!out) return "ERR " + out.error().What();
  return *out;
}

constexpr const char* kUnsupported = "ERR Unsupported Format";

TEST(APIVersion, BothJSONForms) {
  struct Case {
    std::string json;
    std::uint64_t want;
    std::string err;
  } cases[] = {
      {R"({"version": 7})", 7, ""},
      {R"({"version": "V7"})", 7, ""},
      {R"({"version": "V12-beta"})", 12, ""},
      {R"({})", 0, ""},
      {R"({"version": "7"})", 0, "Failed to parse API version from: 7"},
      {R"({"version": "V"})", 0, "Failed to parse API version from: V"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    APIVersion v;
    Status st = v.UnmarshalJSON(c.json);
    if (c.err.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().What();
      EXPECT_EQ(v.Version, c.want);
    } else {
      ASSERT_FALSE(st.has_value());
      const std::string what = st.error().What();
      // The message carries two failures, the original one and then that of the older string form.
      // Only its two ends are compared, which leaves the wording in the middle open.
      EXPECT_TRUE(what.starts_with("Failed to parse APIVersion, attempting to use previous format. Original error: "))
          << what;
      EXPECT_TRUE(what.ends_with(": " + c.err)) << what;
    }
  }
  APIVersion old;
  EXPECT_FALSE(old.UnmarshalJSONOld(R"({"version": 7})").has_value());
  ASSERT_TRUE(old.UnmarshalJSONOld(R"({"version": "V3"})").has_value());
  EXPECT_EQ(old.Version, 3u);
}

TEST(APIVersion, Renders) {
  APIVersion v;
  v.Version = 11;
  EXPECT_EQ(render(v, Format::JSON), "{\n  \"version\": 11\n}\n");
  EXPECT_EQ(render(v, Format::Human), "11\n");
  EXPECT_EQ(render(v, Format::Quiet), kUnsupported);
}

// The order is leaf, master, aggregator, so a list printed as decoded would fail the sorting
// checks. M1 carries an unknown key that must be ignored, and only L1 has an availability group.
constexpr const char* kNodes = R"({"nodes": [
  {"dravinId": "L1", "role": "Leaf", "port": 3307, "processState": "Running", "isConnectable": true,
   "version": "8.1.2", "recoveryState": "Online", "availabilityGroup": 2, "bindAddress": "0.0.0.0", "nodeID": "5"},
  {"dravinId": "M1", "role": "Master", "port": 3306, "processState": "Running", "isConnectable": true,
   "version": "8.1.2", "recoveryState": "Online", "bindAddress": "0.0.0.0", "nodeID": "1", "extra": 1},
  {"dravinId": "A1", "role": "Aggregator", "port": 3306, "processState": "Stopped", "isConnectable": false,
   "version": "8.1.2", "recoveryState": "Unknown", "bindAddress": "127.0.0.1", "nodeID": ""}
]})";

TEST(ListNodes, SortsAndRendersEveryForm) {
  ListNodes l;
  ASSERT_TRUE(l.UnmarshalJSON(kNodes).has_value());
  ASSERT_EQ(l.Nodes.size(), 3u);
  // M1 and A1 share port 3306 and A1 would come first by ID, so it is the role that puts M1 on
  // top. A node without an availability group gets a blank cell, not 0.
  EXPECT_EQ(render(l, Format::Human),
            "+-----------+------------+------+---------------+--------------+---------+----------------+-----------"
            "---------+--------------+\n"
            "| Dravin ID |    Role    | Port | Process State | Connectable? | Version | Recovery State | Availabili"
            "ty Group | Bind Address |\n"
            "+-----------+------------+------+---------------+--------------+---------+----------------+-----------"
            "---------+--------------+\n"
            "| M1        | Master     | 3306 | Running       | True         | 8.1.2   | Online         |           "
            "         | 0.0.0.0      |\n"
            "| A1        | Aggregator | 3306 | Stopped       | False        | 8.1.2   | Unknown        |           "
            "         | 127.0.0.1    |\n"
            "| L1        | Leaf       | 3307 | Running       | True         | 8.1.2   | Online         | 2         "
            "         | 0.0.0.0      |\n"
            "+-----------+------------+------+---------------+--------------+---------+----------------+-----------"
            "---------+--------------+\n");
  // Format sorted the record itself.
  EXPECT_EQ(l.Nodes[0].DravinID, "M1");
  EXPECT_EQ(render(l, Format::Quiet), kUnsupported);
  const std::string json = render(l, Format::JSON);
  EXPECT_EQ(json.substr(0, 200),
            std::string("{\n  \"nodes\": [\n    {\n      \"dravinId\": \"M1\",\n      \"role\": \"Master\",\n      \"port\": "
                        "3306,\n      \"processState\": \"Running\",\n      \"isConnectable\": true,\n      \"version\": "
                        "\"8.1.2\",\n      \"recoveryState\": \"Online\",\n      \"bindAddr")
                .substr(0, 200));
  // Availability group 0 has no key; 2 has one.
  EXPECT_EQ(json.find("\"availabilityGroup\": 2"), json.rfind("\"availabilityGroup\""));
  ListNodes back;
  ASSERT_TRUE(back.UnmarshalJSON(json).has_value());
  // This holds without another sort because rendering already reordered l, and an omitted
  // availability group reads back as 0.
  EXPECT_EQ(back.Nodes, l.Nodes);

  // Quiet on the record is separate from Format::Quiet, which was refused above: it reduces the
  // Human and JSON forms to the IDs, still in sorted order.
  l.Quiet = true;
  EXPECT_EQ(render(l, Format::Human), "M1\nA1\nL1\n");
  EXPECT_EQ(render(l, Format::JSON), "[\n  \"M1\",\n  \"A1\",\n  \"L1\"\n]\n");
}

TEST(ListNodes, EmptyAndTies) {
  ListNodes empty;
  EXPECT_EQ(render(empty, Format::Human), "No nodes found\n");
  // A quiet empty list prints nothing in Human form, not even a newline, so a line-by-line reader
  // sees zero IDs; the JSON form is null and not [].
  empty.Quiet = true;
  EXPECT_EQ(render(empty, Format::Human), "");
  EXPECT_EQ(render(empty, Format::JSON), "null\n");

  // B and A tie on role and port, so the ID decides. C has the lowest port but an unknown role,
  // which puts it last: role is compared before port.
  std::vector<Node> nodes(3);
  nodes[0] = {.DravinID = "B", .Role = dravin::role::Role::Leaf, .Port = 3307};
  nodes[1] = {.DravinID = "A", .Role = dravin::role::Role::Leaf, .Port = 3307};
  nodes[2] = {.DravinID = "C", .Role = dravin::role::Role::Unknown, .Port = 1};
  SortNodes(nodes);
  EXPECT_EQ(nodes[0].DravinID, "A");
  EXPECT_EQ(nodes[1].DravinID, "B");
  EXPECT_EQ(nodes[2].DravinID, "C");
}

TEST(ListNodes, LongIDsAreCutInTablesOnly) {
  ListNodes l;
  l.Nodes = {{.DravinID = "AAAAAAAAAA111111111111111111111111111111", .Role = dravin::role::Role::Master, .Port = 1},
             {.DravinID = "BBBBBBBBBB111111111111111111111111111111", .Role = dravin::role::Role::Leaf, .Port = 2}};
  const std::string table = render(l, Format::Human);
  // The two IDs already differ in their first character, so the table uses the minimum of ten
  // characters. The next check confirms that an eleventh is not shown.
  EXPECT_NE(table.find("| AAAAAAAAAA | Master"), std::string::npos) << table;
  EXPECT_EQ(table.find("AAAAAAAAAA1"), std::string::npos);
  l.Quiet = true;
  EXPECT_EQ(render(l, Format::Human),
            "AAAAAAAAAA111111111111111111111111111111\nBBBBBBBBBB111111111111111111111111111111\n");
}

TEST(ListNodes, IDPrefixes) {
  const std::string a40 = "AAAAAAAAAAAA1" + std::string(27, '0'), b40 = "AAAAAAAAAAAA2" + std::string(27, '0');
  // Prefixes have at least ten characters and grow until the IDs differ: a40 and b40 share twelve,
  // so thirteen are needed. IDs that are shorter than ten, of unequal length or duplicated come
  // back whole. In the multibyte case the two bytes of é sit at offsets 9 and 10, so a cut at ten
  // would split them and the prefix ends at nine.
  struct Case {
    std::string name;
    std::vector<std::string> ids;
    std::string want;  // display form of the first ID
  } cases[] = {
      {"none", {}, ""},
      {"nine characters", {"123456789", "223456789"}, "123456789"},
      {"different lengths", {std::string(12, 'a'), std::string(13, 'b')}, std::string(12, 'a')},
      {"differ within ten", {"0123456789abcdef", "1123456789abcdef"}, "0123456789"},
      {"differ at thirteen", {a40, b40}, "AAAAAAAAAAAA1"},
      {"duplicates", {a40, a40}, a40},
      // Never a split character, even in IDs that are not hexadecimal.
      {"multibyte at cut", {"abcdefghi\xC3\xA9xx", "bbcdefghi\xC3\xA9xx"}, "abcdefghi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto display = util::DravinIDPrefix(c.ids);
    EXPECT_EQ(display(c.ids.empty() ? "" : c.ids[0]), c.want);
  }
}

TEST(ListNodes, DecodingErrors) {
  // Role text is case-sensitive, so "leaf" is refused although "Leaf" decodes in the fixture
  // above. A number in processState and a string in port are rejected rather than converted.
  struct Case {
    std::string json, err;
  } cases[] = {
      {R"({"nodes": [{"role": "leaf"}]})", "leaf does not belong to Role values"},
      {R"({"nodes": [{"processState": 2}]})", "ProcessState should be a string, got 2"},
      {R"({"nodes": [{"port": "3306"}]})", "json: cannot read string value into field \"port\" of type int64"},
  };
  for (const auto& c : cases) {
    ListNodes l;
    Status st = l.UnmarshalJSON(c.json);
    ASSERT_FALSE(st.has_value()) << c.json;
    EXPECT_EQ(st.error().What(), c.err);
  }
  ListNodes l;
  EXPECT_FALSE(l.UnmarshalJSON("not json").has_value());
}

// nodeID, dpid and autoRestartEnabled are left out, config.b is null and variables is an empty
// object. The tests below depend on these gaps to tell absent, null and empty values apart.
constexpr const char* kDescribe = R"({"dravinId": "ABC", "role": "Leaf", "port": 3307, "bindAddress": "0.0.0.0",
  "processState": "Running", "version": "8.1.2", "dravinConfig": "/var/lib/n/dravin.cnf", "datadir": "/d",
  "plancachedir": "/p", "tracelogsdir": "/t", "auditlogsdir": "/a", "pid": 42, "dravind": "/usr/bin/dravind",
  "isConnectable": false, "recoveryState": "Online", "availabilityGroup": 1,
  "config": {"max_memory": "1000", "b": null}, "variables": {}})";

TEST(DescribeNode, Table) {
  DescribeNode d;
  ASSERT_TRUE(d.UnmarshalJSON(kDescribe).has_value());
  const std::string table = render(d, Format::Human);
  // Labels in order, first column as wide as the longest label.
  std::size_t at = 0;
  for (const char* label : {"dravinId", "role", "port", "bindAddress", "processState", "version", "dravinConfig",
                            "datadir", "plancachedir", "tracelogsdir", "auditlogsdir", "dravind", "nodeID", "pid",
                            "dpid", "autoRestartEnabled", "isConnectable", "recoveryState", "availabilityGroup",
                            "config", "variables"}) {
    // The longest label, autoRestartEnabled, has 18 characters, so padding to 19 includes the one
    // space before the bar: role gets 15 spaces. The leading newline ties the match to the start
    // of a row, and searching on from the last match proves the order.
    std::string cell = "\n| " + std::string(label) + std::string(19 - std::string(label).size(), ' ') + "|";
    std::size_t next = table.find(cell, at);
    ASSERT_NE(next, std::string::npos) << label << "\n" << table;
    at = next + 1;
  }
  // Missing values print as --, while a false that was present prints as false. A variables map
  // that is present but empty still gives the hint about --property.
  for (const char* row : {"| nodeID             | --", "| dpid               | --", "| autoRestartEnabled | --",
                          "| isConnectable      | false", "| recoveryState      | Online",
                          "| variables          | Omitted from table view. Use 'dravinctl describe-node ... "
                          "--property variables'"}) {
    EXPECT_NE(table.find(row), std::string::npos) << row << "\n" << table;
  }
  EXPECT_EQ(render(d, Format::Quiet), kUnsupported);

  // With nothing decoded, role and port show their defaults, while isConnectable, recoveryState
  // and variables show --. Here variables is absent rather than empty, so -- replaces the hint.
  DescribeNode bare;
  const std::string t2 = render(bare, Format::Human);
  for (const char* row : {"| role               | Unspecified", "| port               | 0 ",
                          "| processState       | Unspecified", "| isConnectable      | --",
                          "| recoveryState      | --", "| variables          | --"}) {
    EXPECT_NE(t2.find(row), std::string::npos) << row << "\n" << t2;
  }
}

TEST(DescribeNode, JSONOmitsEmpty) {
  DescribeNode d;
  EXPECT_EQ(render(d, Format::JSON), "{}\n");
  d.IsConnectable = false;
  d.Config = StringMap{};
  d.Variables = StringMap{{"a<b", "1"}};
  EXPECT_EQ(render(d, Format::JSON),
            "{\n  \"isConnectable\": false,\n  \"variables\": {\n    \"a\\u003cb\": \"1\"\n  }\n}\n");
  DescribeNode full;
  ASSERT_TRUE(full.UnmarshalJSON(kDescribe).has_value());
  DescribeNode back;
  ASSERT_TRUE(back.UnmarshalJSON(render(full, Format::JSON)).has_value());
  EXPECT_EQ(back.Config, full.Config);
  EXPECT_EQ(back.Config->at("b"), "");
  EXPECT_EQ(back.Pid, 42);
  // An empty variables map is not written, so it comes back absent.
  EXPECT_FALSE(back.Variables.has_value());
}

TEST(DescribeNode, SingleProperty) {
  DescribeNode d;
  ASSERT_TRUE(d.UnmarshalJSON(kDescribe).has_value());
  // A blank line differs from no output: an unset NodeID or an unknown config key prints just a
  // newline, while an unset AutoRestartEnabled, an empty Variables map and Host print nothing.
  // Config without a nested name gives a headerless table sorted by key, so b precedes max_memory
  // although it was written second.
  struct Case {
    Property::Value prop;
    std::string nested, want;
  } cases[] = {
      {Property::DravinID, "", "ABC\n"},
      {Property::NodeID, "", "\n"},
      {Property::Role, "", "Leaf\n"},
      {Property::Port, "", "3307\n"},
      {Property::DPid, "", "0\n"},
      {Property::IsConnectable, "", "false\n"},
      {Property::AutoRestartEnabled, "", ""},
      {Property::AvailabilityGroup, "", "1\n"},
      {Property::Config, "max_memory", "1000\n"},
      {Property::Config, "missing", "\n"},
      {Property::Config, "", "+------------+------+\n| b          |      |\n| max_memory | 1000 |\n+------------+------+\n"},
      {Property::Variables, "", ""},
      {Property::Host, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Property(c.prop).String() + "." + c.nested);
    // Setting Only reduces the record to one property, and Human then gives the same text as
    // FormatQuiet.
    d.Only = {c.prop, c.nested};
    EXPECT_EQ(d.FormatQuiet(), c.want);
    EXPECT_EQ(render(d, Format::Human), c.want);
  }
  DescribeNode bare;
  // An absent recovery state, which the full table shows as --, prints Unknown when asked for
  // alone.
  bare.Only = {Property::RecoveryState, ""};
  EXPECT_EQ(bare.FormatQuiet(), "Unknown\n");
  bare.Only = {Property::Config, ""};
  EXPECT_EQ(bare.FormatQuiet(), "");
  bare.Only = {Property::IsConnectable, ""};
  EXPECT_EQ(bare.FormatQuiet(), "");
  bare.Only = {Property::AvailabilityGroup, ""};
  EXPECT_EQ(bare.FormatQuiet(), "");
}

TEST(Env, Renders) {
  Env e;
  // 4294967294 is above 2147483647, so these IDs would not survive a signed 32-bit field.
  ASSERT_TRUE(e.UnmarshalJSON(R"({"dravinctlConfig": "/etc/d.hcl", "defaultInstallDir": "/var/lib/dravin",
      "nodeMetadataFile": "/var/lib/dravin/nodes.hcl", "userInfo": {"uid": 4294967294, "gid": 4294967294},
      "user": "dravin"})")
                  .has_value());
  ASSERT_TRUE(e.Userinfo.has_value());
  EXPECT_EQ(render(e, Format::JSON),
            "{\n  \"dravinctlConfig\": \"/etc/d.hcl\",\n  \"defaultInstallDir\": \"/var/lib/dravin\",\n"
            "  \"nodeMetadataFile\": \"/var/lib/dravin/nodes.hcl\",\n  \"userInfo\": {\n    \"uid\": 4294967294,\n"
            "    \"gid\": 4294967294\n  },\n  \"user\": \"dravin\"\n}\n");
  const std::string table = render(e, Format::Human);
  EXPECT_NE(table.find("| userInfo          | uid=4294967294"), std::string::npos) << table;
  EXPECT_EQ(render(e, Format::Quiet), kUnsupported);

  // A null user is absent in the record but stays visible in the output, as a null key in JSON and
  // as <unknown user> in the table.
  Env none;
  ASSERT_TRUE(none.UnmarshalJSON(R"({"userInfo": null, "user": "x"})").has_value());
  EXPECT_FALSE(none.Userinfo.has_value());
  EXPECT_NE(render(none, Format::JSON).find("\"userInfo\": null"), std::string::npos);
  EXPECT_NE(render(none, Format::Human).find("| userInfo          | <unknown user> |"), std::string::npos);
}

TEST(Query, TableForms) {
  const std::string c61(61, 'c'), c60(60, 'd');
  // Columns decide first: with none the result is Query OK even if rows are present. A null cell
  // is blank, whereas the text NULL prints as it is. Rows are keyed by name, so with two columns
  // called a the value appears only under the last. The 61-character header becomes 57 characters
  // plus three dots, 60 in all, and the border of 62 adds one space on each side.
  struct Case {
    std::string name, json, want;
  } cases[] = {
      {"no columns", R"({"rows": [{"a": "1"}]})", "Query OK\n"},
      {"no rows", R"({"columns": ["a"]})", "Empty result set\n"},
      {"values", R"({"columns": ["a", "b"], "rows": [{"a": "1", "b": null}, {"a": "NULL", "b": "xy"}]})",
       "+------+----+\n|  a   | b  |\n+------+----+\n| 1    |    |\n| NULL | xy |\n+------+----+\n"},
      {"duplicate names", R"({"columns": ["a", "a"], "rows": [{"a": "v"}]})",
       "+---+---+\n| a | a |\n+---+---+\n|   | v |\n+---+---+\n"},
      {"long header", R"({"columns": [")" + c61 + R"("], "rows": [{")" + c61 + R"(": ")" + c60 + R"("}]})",
       "+" + std::string(62, '-') + "+\n| " + std::string(57, 'c') + "... |\n+" + std::string(62, '-') + "+\n| " +
           c60 + " |\n+" + std::string(62, '-') + "+\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Query q;
    ASSERT_TRUE(q.UnmarshalJSON(c.json).has_value());
    EXPECT_EQ(render(q, Format::Human), c.want);
  }
}

TEST(Query, JSONAndErrors) {
  Query q;
  EXPECT_EQ(render(q, Format::JSON), "{}\n");
  q.Columns = {"n"};
  q.Rows = {{{"n", "<&>"}}};
  EXPECT_EQ(render(q, Format::JSON),
            "{\n  \"columns\": [\n    \"n\"\n  ],\n  \"rows\": [\n    {\n      \"n\": \"\\u003c\\u0026\\u003e\"\n"
            "    }\n  ]\n}\n");
  EXPECT_EQ(render(q, Format::Quiet), kUnsupported);
  Query bad;
  // Cell values must be strings or null; the number 1 makes the whole decode fail.
  EXPECT_FALSE(bad.UnmarshalJSON(R"({"columns": ["a"], "rows": [{"a": 1}]})").has_value());
}

TEST(Query, TruncateKeepsCharactersWhole) {
  // Up to 60 bytes pass unchanged. Longer text is cut at byte 57 to leave room for the dots, then
  // back to the start of a character it would split. The four-byte character fills offsets 55 to
  // 58, so the cut moves to 55 and the result has 58 bytes.
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"short", "abc", "abc"},
      {"exactly 60", std::string(60, 'x'), std::string(60, 'x')},
      {"61 bytes", std::string(61, 'x'), std::string(57, 'x') + "..."},
      // "é" is two bytes starting at offset 56: the cut at 57 would split it.
      {"two-byte char across cut", std::string(56, 'x') + "\xC3\xA9" + std::string(10, 'y'),
       std::string(56, 'x') + "..."},
      // A three-byte character ending exactly at 57 stays.
      {"three-byte char before cut", std::string(54, 'x') + "\xE2\x82\xAC" + std::string(10, 'y'),
       std::string(54, 'x') + "\xE2\x82\xAC..."},
      {"four-byte char across cut", std::string(55, 'x') + "\xF0\x9F\x98\x80" + std::string(10, 'y'),
       std::string(55, 'x') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truncateString(c.in), c.want);
  }
}

TEST(SecureRecords, Base64AndForms) {
  SecureKey k;
  ASSERT_TRUE(k.UnmarshalJSON(R"({"secure": "AAEC/w=="})").has_value());
  // The length 4 is needed: the first byte is zero, and building the string from the literal alone
  // would stop there and give an empty one.
  EXPECT_EQ(k.Secure.Bytes, std::string("\x00\x01\x02\xff", 4));
  EXPECT_EQ(render(k, Format::Human), "AAEC/w==\n");
  EXPECT_EQ(render(k, Format::JSON), "{\n  \"secure\": \"AAEC/w==\"\n}\n");
  EXPECT_EQ(render(k, Format::Quiet), kUnsupported);

  // Padding is mandatory and must end the input, so "YQ" and "YQ==YQ==" both fail while "YQ=="
  // gives one byte. Empty text is valid and decodes to no bytes.
  struct Case {
    std::string text;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"", true, ""},         {"YQ==", true, "a"},   {"YWI=", true, "ab"}, {"YWJj", true, "abc"},
      {"YQ", false, ""},      {"Y!==", false, ""},   {"YQ==YQ==", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    base64EncodedBytes b;
    Status st = b.UnmarshalText(c.text);
    EXPECT_EQ(st.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(b.Bytes, c.bytes);
      EXPECT_EQ(b.MarshalText(), c.text);
    } else {
      EXPECT_TRUE(st.error().What().starts_with("could not base64 decode bytes: ")) << st.error().What();
    }
  }
  SecureKey bad;
  EXPECT_FALSE(bad.UnmarshalJSON(R"({"secure": "%%%%"})").has_value());

  SecureNodePassword p;
  ASSERT_TRUE(p.UnmarshalJSON(R"({"cipherText": "c2VhbGVk"})").has_value());
  EXPECT_EQ(render(p, Format::Human), "c2VhbGVk\n");
  EXPECT_EQ(render(p, Format::JSON), "{\n  \"cipherText\": \"c2VhbGVk\"\n}\n");
  EXPECT_EQ(render(p, Format::Quiet), kUnsupported);
}

TEST(Members, Aggregators) {
  ShowAggregators s;
  // An empty aggregator list is an error in Human form, where an empty list of leaves prints a
  // sentence instead.
  EXPECT_EQ(render(s, Format::Human), "ERR Failed to render empty table");
  ASSERT_TRUE(s.UnmarshalJSON(R"({"aggregators": [{"host": "h1", "port": "3306", "state": "online",
      "openedConnections": "2", "averageRoundtripLatency": null, "masterAggregator": "1", "nodeID": "1"}]})")
                  .has_value());
  // A null latency prints the word null, unlike the blank cell that a query result shows. nodeID
  // is accepted in the input but has no column.
  EXPECT_EQ(render(s, Format::Human),
            "+------+------+--------+--------------------+------------------------------+-------------------+\n"
            "| Host | Port | State  | Opened Connections | Average Roundtrip Latency ms | Master Aggregator |\n"
            "+------+------+--------+--------------------+------------------------------+-------------------+\n"
            "| h1   | 3306 | online | 2                  | null                         | 1                 |\n"
            "+------+------+--------+--------------------+------------------------------+-------------------+\n");
  EXPECT_NE(render(s, Format::JSON).find("\"averageRoundtripLatency\": null,\n"), std::string::npos);
  EXPECT_EQ(render(s, Format::Quiet), kUnsupported);
}

TEST(Members, Leaves) {
  ShowLeaves s;
  EXPECT_EQ(render(s, Format::Human), "No leaves found\n");
  ASSERT_TRUE(s.UnmarshalJSON(R"({"leaves": [{"host": "h2", "port": "3307", "availabilityGroup": "1",
      "pairHost": null, "state": "online", "openedConnections": "1", "averageRoundtripLatency": "0.3",
      "nodeID": "4"}]})")
                  .has_value());
  ASSERT_EQ(s.Leaves.size(), 1u);
  // pairPort is missing from the input and pairHost is null; both print as null in the table.
  EXPECT_FALSE(s.Leaves[0].PairPort.has_value());
  const std::string table = render(s, Format::Human);
  EXPECT_NE(table.find("| h2   | 3307 | 1                  | null      | null      | online | 1                  | "
                       "0.3                          |"),
            std::string::npos)
      << table;
  ShowLeaves back;
  ASSERT_TRUE(back.UnmarshalJSON(render(s, Format::JSON)).has_value());
  EXPECT_EQ(back.Leaves, s.Leaves);
}

TEST(SimpleRecords, Forms) {
  CreateNode c;
  ASSERT_TRUE(c.UnmarshalJSON(R"({"dravinId": "NEW"})").has_value());
  EXPECT_EQ(c.DravinID, "NEW");
  EXPECT_EQ(render(c, Format::JSON), "{\n  \"dravinId\": \"NEW\"\n}\n");
  EXPECT_EQ(render(c, Format::Human), kUnsupported);
  RegisterNode r;
  ASSERT_TRUE(r.UnmarshalJSON(R"({"dravinId": "REG"})").has_value());
  EXPECT_EQ(render(r, Format::Human), kUnsupported);
  EXPECT_EQ(render(r, Format::Quiet), kUnsupported);

  ListSyncVars v;
  // Names are separated by newlines with one more at the end, so an empty list still prints one
  // newline, unlike a quiet empty node list.
  EXPECT_EQ(render(v, Format::Human), "\n");
  ASSERT_TRUE(v.UnmarshalJSON(R"({"syncVars": ["a", "b"]})").has_value());
  EXPECT_EQ(render(v, Format::Human), "a\nb\n");
  EXPECT_EQ(render(v, Format::JSON), "{\n  \"syncVars\": [\n    \"a\",\n    \"b\"\n  ]\n}\n");

  Version ver;
  EXPECT_EQ(render(ver, Format::JSON), "{}\n");
  ASSERT_TRUE(ver.UnmarshalJSON(R"({"version": "8.1.2", "commitHash": "abc"})").has_value());
  EXPECT_EQ(render(ver, Format::Human), "Version: 8.1.2\nCommit: abc\n");
  EXPECT_EQ(render(ver, Format::JSON), "{\n  \"version\": \"8.1.2\",\n  \"commitHash\": \"abc\"\n}\n");
  EXPECT_EQ(render(ver, Format::Quiet), kUnsupported);
}

}  // namespace
}  // namespace rigkit::dravinctl::outputv1
