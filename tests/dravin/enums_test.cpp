/*
 * Checks how the enum types turn into text and back through four routes: String, JSON,
 * command-line flags and YAML. The routes differ in strictness: JSON and YAML want the exact
 * spelling of a name, while flags ignore case. They also differ in what a failure leaves in the
 * target, so many cases start from a value unlike the expected one to make a change visible. The
 * last part goes through the flag adapter, which writes to an enum by pointer.
 */
#include <gtest/gtest.h>

#include "dravin/process_state/process_state.h"
#include "dravin/property/property.h"
#include "dravin/recovery_state/recovery_state.h"
#include "dravin/role/role.h"
#include "dravin/role/role_yaml.h"
#include "dravinctl/dravind_safe/auto_restart/auto_restart.h"

namespace rigkit::dravin {
namespace {

using auto_restart_t = dravinctl::dravind_safe::auto_restart::AutoRestart;
using process_state::ProcessState;
using property::Property;
using property::PropertyWrapper;
using recovery_state::RecoveryState;
using role::Role;

// A number without a name prints as the type name with the number in parentheses instead of
// failing, and MarshalJSON puts quotes around that same text. The default of RecoveryState prints
// as "Unknown".
TEST(EnumString, NamesAndOutOfRange) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Role(Role::Unspecified).String(), "Unspecified"},
      {Role(Role::Unknown).String(), "Unknown"},
      {Role(static_cast<Role::Value>(5)).String(), "Role(5)"},
      {Role(static_cast<Role::Value>(-1)).String(), "Role(-1)"},
      {RecoveryState().String(), "Unknown"},
      {RecoveryState(RecoveryState::RecoveryFailed).String(), "RecoveryFailed"},
      {ProcessState(ProcessState::Stopped).String(), "Stopped"},
      {ProcessState(static_cast<ProcessState::Value>(4)).String(), "ProcessState(4)"},
      {auto_restart_t(auto_restart_t::StagedEnable).String(), "StagedEnable"},
      {auto_restart_t(static_cast<auto_restart_t::Value>(9)).String(), "AutoRestart(9)"},
      {Property(Property::Variables).String(), "Variables"},
      {Property(Property::DPid).String(), "DPid"},
      {Property(static_cast<Property::Value>(23)).String(), "Property(23)"},
      {Role(static_cast<Role::Value>(7)).MarshalJSON(), "\"Role(7)\""},
      {Role(Role::Leaf).MarshalJSON(), "\"Leaf\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(EnumJSON, Role) {
  struct Case {
    std::string json;
    // The two kinds of failure differ here. A string that names no role resets the value, so
    // "leaf" turns Master into Unspecified; JSON that is not a string leaves the value as it was,
    // so 3 keeps Master. null counts as not a string and does not clear anything.
    Role::Value start, want;
    std::string err;
  } cases[] = {
      {"\"Leaf\"", Role::Master, Role::Leaf, ""},
      {"\"Unknown\"", Role::Master, Role::Unknown, ""},
      {"\"leaf\"", Role::Master, Role::Unspecified, "leaf does not belong to Role values"},
      {"3", Role::Master, Role::Master, "Role should be a string, got 3"},
      {"null", Role::Leaf, Role::Leaf, "Role should be a string, got null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Role r = c.start;
    Status st = r.UnmarshalJSON(c.json);
    EXPECT_EQ(r, c.want);
    if (c.err.empty()) {
      EXPECT_TRUE(st.has_value());
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().What(), c.err);
    }
  }
}

TEST(EnumJSON, OtherTypesNameTheirType) {
  ProcessState ps;
  EXPECT_EQ(ps.UnmarshalJSON("\"Paused\"").error().What(), "Paused does not belong to ProcessState values");
  EXPECT_EQ(ps.UnmarshalJSON("true").error().What(), "ProcessState should be a string, got true");
  // Starts from Online so that the reset is visible. This type falls back to Unknown, where Role
  // falls back to Unspecified.
  RecoveryState rs(RecoveryState::Online);
  EXPECT_EQ(rs.UnmarshalJSON("\"online\"").error().What(), "online does not belong to RecoveryState values");
  EXPECT_EQ(rs, RecoveryState::Unknown);
  ASSERT_TRUE(rs.UnmarshalJSON("\"RecoveryFailed\"").has_value());
  EXPECT_EQ(rs, RecoveryState::RecoveryFailed);
  auto_restart_t ar;
  EXPECT_EQ(ar.UnmarshalJSON("\"On\"").error().What(), "On does not belong to AutoRestart values");
  Property p;
  EXPECT_EQ(p.UnmarshalJSON("{}").error().What(), "Property should be a string, got {}");
  ASSERT_TRUE(p.UnmarshalJSON("\"AvailabilityGroup\"").has_value());
  EXPECT_EQ(p, Property::AvailabilityGroup);
}

// Input is lowered before it is matched, which is why "Boss" comes back as "boss" in the message.
// "unspecified" is accepted although the list of valid values in the message leaves it out.
TEST(EnumFlag, RoleProcessStateAutoRestart) {
  struct Case {
    std::string input;
    Role::Value want;
    std::string err;
  } roles[] = {
      {"Master", Role::Master, ""},
      {"MASTER", Role::Master, ""},
      {"master", Role::Master, ""},
      {"UnSpecified", Role::Unspecified, ""},
      {"boss", Role::Leaf, "boss must be a valid role: master, aggregator, leaf, unknown"},
      {"Boss", Role::Leaf, "boss must be a valid role: master, aggregator, leaf, unknown"},
  };
  for (const auto& c : roles) {
    SCOPED_TRACE(c.input);
    // Leaf is no accepted case's result, so finding it afterwards shows that a refused flag leaves
    // the value untouched, unlike a bad name in JSON.
    Role r = Role::Leaf;
    Status st = r.UnmarshalFlag(c.input);
    EXPECT_EQ(r, c.want);
    EXPECT_EQ(st.has_value() ? "" : st.error().What(), c.err);
  }

  ProcessState ps(ProcessState::Running);
  ASSERT_TRUE(ps.UnmarshalFlag("unspecified").has_value());
  EXPECT_EQ(ps, ProcessState::Unspecified);
  EXPECT_EQ(ps.UnmarshalFlag("Gone").error().What(), "gone must be a valid process state: running, stopped, unknown");

  auto_restart_t ar;
  ASSERT_TRUE(ar.UnmarshalFlag("STAGEDENABLE").has_value());
  EXPECT_EQ(ar, auto_restart_t::StagedEnable);
  EXPECT_EQ(ar.UnmarshalFlag("x").error().What(), "x must be a valid auto-restart value: enable, disable, stagedenable");
}

TEST(EnumFlag, PropertyWrapper) {
  // The names joined in the order the message offers them. Only Config and Variables carry a
  // suffix, because only they take a nested name; "port.x" is refused for that reason.
  const std::string offered =
      "DravinID, Role, ProcessState, Version, Dravind, DravinConfig, Port, BindAddress, Datadir, Tracelogsdir, "
      "Plancachedir, Auditlogsdir, IsConnectable, Pid, DPid, AutoRestartEnabled, RecoveryState, "
      "AvailabilityGroup, Host, NodeID, Config[.${CONFIG_NAME}], Variables[.${VARIABLE_NAME}]";
  struct Case {
    std::string input;
    Property::Value want;
    std::string nested, err;
  } cases[] = {
      {"port", Property::Port, "keep", ""},
      {"config", Property::Config, "keep", ""},
      {"Config.Max_Memory", Property::Config, "max_memory", ""},
      {"config.", Property::Config, "", ""},
      {"VARIABLES.a.b", Property::Variables, "a.b", ""},
      {"port.x", Property::Unspecified, "keep", "port.x must be a valid node property: " + offered},
      {"Colour", Property::Unspecified, "keep", "Colour must be a valid node property: " + offered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // "keep" shows when NestedName is written: "config" leaves it alone, while "config." replaces
    // it with an empty name. The split is at the first dot, so "VARIABLES.a.b" gives Variables and
    // "a.b", and the nested part is lowered: "Max_Memory" becomes "max_memory". Unlike the Role
    // flag, the error quotes the input with its case kept.
    PropertyWrapper w{Property::Unspecified, "keep"};
    Status st = w.UnmarshalFlag(c.input);
    EXPECT_EQ(st.has_value() ? "" : st.error().What(), c.err);
    EXPECT_EQ(w.Name, c.want);
    EXPECT_EQ(w.NestedName, c.nested);
  }
  // One fewer than the 23 names in the table tested below: Unspecified has a name but is not
  // offered to the user.
  EXPECT_EQ(PropertyWrapper().FlagValues().size(), 22u);
  EXPECT_EQ((PropertyWrapper{Property::Variables, "x"}).String(), "Variables.x");
  EXPECT_EQ((PropertyWrapper{Property::Port, ""}).String(), "Port");
}

TEST(PropertyNames, TableIsComplete) {
  const auto& m = property::PropertyNameToValueMap();
  EXPECT_EQ(m.size(), 23u);
  // Each name must be what its value prints. Since the keys of a map are unique, this also proves
  // that no two names share a value. A new property has to be added to the table and to both
  // counts.
  for (const auto& [name, value] : m) EXPECT_EQ(value.String(), name);
  EXPECT_EQ(m.at("Unspecified"), Property::Unspecified);
  EXPECT_EQ(m.at("NodeID"), Property::NodeID);
}

TEST(RoleYAML, RoundTripAndErrors) {
  Role r;
  ASSERT_TRUE(role::UnmarshalYAML(YAML::Load("Aggregator"), r).has_value());
  EXPECT_EQ(r, Role::Aggregator);
  EXPECT_EQ(role::UnmarshalYAML(YAML::Load("aggregator"), r).error().What(),
            "aggregator does not belong to Role values");
  // r held Aggregator from the load above, so Unspecified shows that an unknown name resets the
  // value, as in JSON.
  EXPECT_EQ(r, Role::Unspecified);
  EXPECT_FALSE(role::UnmarshalYAML(YAML::Load("[a, b]"), r).has_value());
  YAML::Emitter out;
  out << role::MarshalYAML(Role(Role::Leaf));
  // STREQ compares the characters; EXPECT_EQ on two C strings would compare pointers.
  EXPECT_STREQ(out.c_str(), "Leaf");
}

}  // namespace
}  // namespace rigkit::dravin

#include "util/pflag_enum.h"

namespace rigkit::dravin {
namespace {

TEST(EnumFlag, FillsTheFlagValue) {
  role::Role r;
  // The adapter keeps the pointer, so r must live as long as the flag. Set writes through it,
  // which is why r itself is checked afterwards, and String reads the current value back in its
  // proper spelling.
  auto flag = util::NewPflagEnum(&r);
  EXPECT_EQ(flag.Type(), "{master, aggregator, leaf, unknown}");
  ASSERT_TRUE(flag.Set("LEAF").has_value());
  EXPECT_EQ(r, role::Role::Leaf);
  EXPECT_EQ(flag.String(), "Leaf");
  EXPECT_EQ(flag.Set("boss").error().What(), "boss must be a valid role: master, aggregator, leaf, unknown");

  property::PropertyWrapper w;
  // The same adapter also serves a type that is more than an enum: property and nested name are
  // both filled, and String joins them again, with "Foo" now in lower case.
  auto pflag = util::NewPflagEnum(&w);
  ASSERT_TRUE(pflag.Set("Variables.Foo").has_value());
  EXPECT_EQ(pflag.String(), "Variables.foo");
}

}  // namespace
}  // namespace rigkit::dravin
