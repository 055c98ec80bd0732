// The four programs as whole processes: help, env, version, the global
// flags, exit codes and the files the start-up creates.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/programs/run_program.h"
#include "support/secret_scan.h"

namespace rigkit::e2e {
namespace {

namespace fs = std::filesystem;

// Runs the built command-line programs as child processes, each test against a Sandbox, a
// temporary tree holding the configuration, data and runtime directories the child uses. A test
// may first write files there or change sb.env, then judges the run by its exit code, its two
// output streams and what it leaves on disk. Runs that share a Sandbox see the files of earlier
// runs, so their order matters. The later leak tests go through RunWithSecrets, which fails the
// test itself when a secret shows in clear. The names below serve both as binary file names and as
// text the help must print.
const char* kPrograms[] = {"dravin-admin", "dravin-deploy", "dravin-report", "dravin-rigkit-config"};

// The is_directory test has to come first: is_empty throws for a missing path, while this way a
// missing directory simply gives false.
bool emptyDir(const std::string& dir) { return fs::is_directory(dir) && fs::is_empty(dir); }

// Uses ordered_json because it keeps the keys in the order printed, which EnvAndVersion compares;
// the plain json type would sort them.
nlohmann::ordered_json parse(const std::string& text) {
  try {
    return nlohmann::ordered_json::parse(text);
  } catch (const std::exception& e) {
    // Malformed output becomes a test failure that shows the text, and the caller gets a null
    // value. The test goes on, but converting a missing member of that value to a string throws,
    // which googletest also counts as a failure.
    ADD_FAILURE() << e.what() << " in: " << text;
    return {};
  }
}

TEST(ProgramsTest, HelpStartsNothing) {
  for (const char* p : kPrograms) {
    SCOPED_TRACE(p);
    Sandbox sb;
    auto r = sb.Run(p, {"--help"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(std::string(p) + " "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--ssh-max-sessions"), std::string::npos);
    // These two flags are accepted, as GlobalFlagsReachTheEnvironment shows, but the help must not
    // list them.
    EXPECT_EQ(r.out.find("--backup-cache"), std::string::npos);
    EXPECT_EQ(r.out.find("--wrench"), std::string::npos);
    // Neither the state file nor a session directory may exist afterwards, so help has to be
    // answered before the start-up work that env triggers.
    EXPECT_FALSE(fs::exists(sb.DataDir() + "/rigkit-state.hcl"));
    EXPECT_TRUE(emptyDir(sb.RuntimeDir()));
  }
}

TEST(ProgramsTest, EnvAndVersion) {
  for (const char* p : kPrograms) {
    SCOPED_TRACE(p);
    Sandbox sb;
    auto r = sb.Run(p, {"env", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    auto j = parse(r.out);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // Compares a vector, so both the set of keys and their order are fixed; a new, renamed or
    // moved key fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"configFile", "stateFile", "cacheFile", "backupCacheFile",
                                              "sessionDir", "sshBinary"}));
    EXPECT_EQ(j["configFile"], sb.ConfigDir() + "/rigkit.hcl");
    EXPECT_EQ(j["stateFile"], sb.DataDir() + "/rigkit-state.hcl");
    EXPECT_EQ(j["cacheFile"], sb.DataDir() + "/rigkit-cache.hcl");
    EXPECT_EQ(j["backupCacheFile"], sb.DataDir() + "/backup-cache.hcl");
    std::string session = j["sessionDir"];
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
    // same idiom is used for the other prefix checks.
    EXPECT_EQ(session.rfind(sb.RuntimeDir() + "/dravin-rigkit", 0), 0u) << session;
    // Exactly nine characters follow the prefix; only their number is checked, not what they are.
    EXPECT_EQ(session.size(), (sb.RuntimeDir() + "/dravin-rigkit").size() + 9);
    // The path was printed by a process that has already ended, so it must have removed its own
    // session directory on exit.
    EXPECT_FALSE(fs::exists(session)) << "session directory left behind";

    // The first run creates the state file, owner-only.
    struct stat st {};
    ASSERT_EQ(::stat((sb.DataDir() + "/rigkit-state.hcl").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions to
    // compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The state file now exists, so this run also covers starting with one already in place.
    r = sb.Run(p, {"env"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("sessionDir"), std::string::npos);
    EXPECT_NE(r.out.find(sb.DataDir() + "/rigkit-state.hcl"), std::string::npos);

    r = sb.Run(p, {"version"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Only the start is compared, because the commit text after it depends on the build.
    EXPECT_EQ(r.out.rfind("Version: 1.4.4\nCommit: ", 0), 0u) << r.out;

    r = sb.Run(p, {"version", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    j = parse(r.out);
    EXPECT_EQ(j["version"], "1.4.4");
    EXPECT_FALSE(j["commitHash"].get<std::string>().empty());
    EXPECT_EQ(r.out.back(), '\n');
  }
}

TEST(ProgramsTest, UsageErrorsExitOne) {
  // Here err is a fragment looked for anywhere in standard error;
  // FlagValueErrorsNameTheFlagAndTheText compares the whole stream instead.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"version", "extra"}, "The following argument was not expected: extra\n"},
      {{"--bogus"}, "The following argument was not expected: --bogus\n"},
      {{"no-such-command"}, "The following argument was not expected: no-such-command\n"},
      {{"--parallelism", "0", "env"}, "positive number expected"},
      {{"--state-file", "/nonexistent/state.hcl", "env"}, "/nonexistent/state.hcl"},
      {{"--runtime-dir", "/nonexistent/run", "env"}, "open /nonexistent/run: directory does not exist"},
  };
  // One Sandbox serves all cases, so the runtime directory check after each run also shows that no
  // earlier failure left anything behind.
  Sandbox sb;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = sb.Run("dravin-admin", c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(emptyDir(sb.RuntimeDir()));
  }
}

// A flag value the parser refuses is reported with the flag and the text
// given, in every form of giving it; "--flag=" gives the empty text and
// never takes the next argument as the value.
TEST(ProgramsTest, FlagValueErrorsNameTheFlagAndTheText) {
  // The rows separate the stages of reading a number. "4x" must not be read as 4, twenty nines are
  // all digits but exceed even the unsigned 64-bit maximum 18446744073709551615 and so are out of
  // range, and "-2" is a proper integer that fails only the later check for a positive number.
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"dravin-admin", {"--parallelism", "many", "env"}, "invalid value \"many\" for --parallelism: not an integer"},
      {"dravin-admin", {"--parallelism=many", "env"}, "invalid value \"many\" for --parallelism: not an integer"},
      {"dravin-admin", {"--parallelism=", "env"}, "invalid value \"\" for --parallelism: not an integer"},
      {"dravin-admin", {"--parallelism", "4x", "env"}, "invalid value \"4x\" for --parallelism: not an integer"},
      {"dravin-admin",
       {"--parallelism", "99999999999999999999", "env"},
       "invalid value \"99999999999999999999\" for --parallelism: out of range"},
      {"dravin-admin", {"--ssh-max-sessions", "0", "env"},
       "invalid value \"0\" for --ssh-max-sessions: positive number expected"},
      {"dravin-admin", {"--ssh-max-sessions=-2", "env"},
       "invalid value \"-2\" for --ssh-max-sessions: positive number expected"},
      {"dravin-admin", {"--ssh-max-sessions=", "env"}, "invalid value \"\" for --ssh-max-sessions: not an integer"},
      {"dravin-admin", {"--config", "/nonexistent/c.hcl", "env"},
       "invalid value \"/nonexistent/c.hcl\" for --config: stat /nonexistent/c.hcl: no such file or directory"},
      {"dravin-admin", {"-c", "/", "env"}, "invalid value \"/\" for --config: must be a path to a file"},
      {"dravin-admin", {"--config=", "env"}, "invalid value \"\" for --config: cannot use an empty value"},
      {"dravin-admin", {"--state-file=", "env"}, "invalid value \"\" for --state-file: cannot use an empty value"},
      {"dravin-admin", {"--cache-file=", "env"}, "invalid value \"\" for --cache-file: cannot use an empty value"},
      {"dravin-admin", {"--runtime-dir=", "env"}, "invalid value \"\" for --runtime-dir: cannot use an empty value"},
      {"dravin-admin",
       {"--runtime-dir=/nonexistent/run", "env"},
       "invalid value \"/nonexistent/run\" for --runtime-dir: open /nonexistent/run: directory does not exist"},
      {"dravin-deploy", {"--parallelism=", "env"}, "invalid value \"\" for --parallelism: not an integer"},
      {"dravin-report", {"--state-file=", "env"}, "invalid value \"\" for --state-file: cannot use an empty value"},
      {"dravin-rigkit-config", {"--ssh-max-sessions", "zero", "env"},
       "invalid value \"zero\" for --ssh-max-sessions: not an integer"},
  };
  Sandbox sb;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.args[0]);
    auto r = sb.Run(c.program, c.args);
    EXPECT_EQ(r.code, 1);
    // Equality on the whole stream: the message and one newline, with no usage text or second
    // error around it.
    EXPECT_EQ(r.err, c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(ProgramsTest, RootNeedsConfiguredUser) {
  // A run as another user fails instead of being skipped, so the root rule cannot go unchecked
  // unnoticed. The macro also returns from the test.
  if (::geteuid() != 0) GTEST_FAIL() << "this test checks the root rule and must run as root";
  Sandbox sb;
  // Without arguments the program still applies the user check, and only prints its subcommands
  // once that passes, as the second run shows.
  auto r = sb.Run("dravin-admin", {});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Rigkit does not support implicitly running as root. Please add 'user = \"root\"' to " +
                       sb.ConfigDir() + "/rigkit.hcl"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("/rigkit-redir/implicit-root"), std::string::npos);

  // This path must be the very file the message above named; otherwise the next run would hit the
  // root rule again.
  sb.Write("config/dravin-rigkit/rigkit.hcl", "version = 1\n\nuser = \"root\"\n");
  r = sb.Run("dravin-admin", {});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Subcommands:"), std::string::npos) << r.out;

  // Another configured user: as root the root rule answers first; env
  // and version skip the user checks.
  std::string other = sb.Write("other.hcl", "version = 1\n\nuser = \"someoneelse\"\n");
  r = sb.Run("dravin-admin", {"--config", other});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Please add 'user = \"root\"' to " + other), std::string::npos) << r.err;
  // Same configuration file as the refused run above; only the env command differs.
  EXPECT_EQ(sb.Run("dravin-admin", {"--config", other, "env"}).code, 0);
}

TEST(ProgramsTest, GlobalFlagsReachTheEnvironment) {
  Sandbox sb;
  std::string state = sb.Write("elsewhere/state.hcl", "version = 1\n");
  std::string cache = sb.Write("elsewhere/cache.hcl", "version = 1\n");
  std::string backups = sb.Write("elsewhere/backups.hcl", "version = 1\n");
  // The file sets parallelism and runtimeDir to values that differ from the flags below, so the
  // session path tells which source was used.
  std::string cfg = sb.Write("cfgdir/rigkit.hcl", "version = 1\n\nparallelism = 8\nruntimeDir = \"rt\"\n");
  // Both runtime directories are made beforehand, since a --runtime-dir that does not exist is
  // refused.
  fs::create_directories(sb.Root() + "/cfgdir/rt");
  fs::create_directories(sb.Root() + "/flagrun");

  auto r = sb.Run("dravin-admin", {"--config", cfg, "--state-file", state, "--cache-file", cache, "--backup-cache",
                                   backups, "--runtime-dir", sb.Root() + "/flagrun", "--parallelism", "3",
                                   "--ssh-max-sessions", "5", "--wrench", "a,b", "--wrench", "c", "env", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = parse(r.out);
  EXPECT_EQ(j["configFile"], cfg);
  EXPECT_EQ(j["stateFile"], state);
  EXPECT_EQ(j["cacheFile"], cache);
  EXPECT_EQ(j["backupCacheFile"], backups);
  // The flag wins over the file: the session lies under flagrun, not under cfgdir/rt. The env
  // output has no key for parallelism, SSH sessions or wrenches, so those flags are only shown to
  // be accepted.
  EXPECT_EQ(j["sessionDir"].get<std::string>().rfind(sb.Root() + "/flagrun/dravin-rigkit", 0), 0u);

  // The configuration's runtime directory, relative to the file.
  r = sb.Run("dravin-admin", {"-c", cfg, "env", "-j"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(parse(r.out)["sessionDir"].get<std::string>().rfind(sb.Root() + "/cfgdir/rt/dravin-rigkit", 0), 0u);
}

TEST(ProgramsTest, VerbosityAndWrenchLogging) {
  Sandbox sb;
  // Three spellings of the level: a repeated letter, a short flag with "=" and the long flag.
  // Level 1 is already enough for both log lines.
  for (auto args : std::vector<std::vector<std::string>>{{"-vvv", "env"}, {"-v=3", "env"}, {"--verbosity=1", "env"}}) {
    SCOPED_TRACE(args[0]);
    auto r = sb.Run("dravin-admin", args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("Rigkit version: 1.4.4"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Rigkit env: &{ConfigPath:"), std::string::npos) << r.err;
  }
  // Without a verbosity flag standard error must stay completely empty, so the lines above come
  // from the flag alone.
  auto quiet = sb.Run("dravin-admin", {"env"});
  EXPECT_EQ(quiet.err, "");

  // One comma-separated value must give two separate wrenches, each with its own banner.
  auto r = sb.Run("dravin-admin", {"-vv", "--wrench", "first,second", "version"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("--------- SETTING WRENCH first ---------"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--------- SETTING WRENCH second ---------"), std::string::npos) << r.err;
}

TEST(ProgramsTest, RuntimeFallbackWithoutXdgRuntimeDir) {
  Sandbox sb;
  // Run passes sb.env on as it stands at the call, so the change has to be made before it.
  sb.env["XDG_RUNTIME_DIR"] = "";
  auto r = sb.Run("dravin-admin", {"-vv", "env", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The fallback is the tmp directory that the Sandbox constructor creates. The reason is logged
  // to standard error, which leaves standard output as pure JSON even at -vv.
  EXPECT_EQ(parse(r.out)["sessionDir"].get<std::string>().rfind(sb.Root() + "/tmp/dravin-rigkit", 0), 0u);
  EXPECT_NE(r.err.find("cannot resolve runtime dir: XDG_RUNTIME_DIR not set and no override specified"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace rigkit::e2e

namespace rigkit::e2e {
namespace {

// The secrets check finds what a run shows or writes, and only what this
// run wrote.
TEST(SecretsCheck, FindsASecretInOutputAndInFilesTheRunWrote) {
  Sandbox sb;
  const std::string old = sb.Write("before.txt", "hunter2-old");
  // Dated an hour back, the file falls before the since mark and must be left out, although it
  // holds a listed secret in clear.
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(1));
  const auto since = fs::file_time_type::clock::now() - std::chrono::seconds(1);
  sb.Write("data/log.txt", "login with hunter2-new");
  testing::ProcessResult run{0, "", "sudo: hunter2-new"};
  // Secrets are numbered from 1 in list order and bytes from 0: "sudo: " is 6 bytes long and
  // "login with " is 11, hence the offsets below. The hit in the output comes before the one in a
  // file, and the scan of the root reaches into data.
  auto hits = testing::FindSecretsInClear({"hunter2-new", "hunter2-old", ""}, run, {sb.Root()}, since);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0], "secret 1 in standard error at byte 6");
  EXPECT_EQ(hits[1], "secret 1 in " + sb.Root() + "/data/log.txt at byte 11");
}

// A password typed into an SSH address is dropped: it shows nowhere, not at
// -vvv and not in the error of an address that does not parse.
TEST(SecretsCheck, PasswordInAnAddressShowsNowhere) {
  Sandbox sb;
  sb.Write("config/dravin-rigkit/rigkit.hcl", "version = 1\n\nuser = \"root\"\n");
  const std::string secret = "pw-a8f3e2";
  // Port 99999 is above the maximum of 65535, so the address does not parse and the error has to
  // repeat it, with xxxxx in place of the password. RunWithSecrets does the search for the
  // password itself.
  auto bad = sb.RunWithSecrets("dravin-rigkit-config",
                               {"register-host", "--yes", "--host", "dravin:" + secret + "@127.0.0.250:99999"}, {secret});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("invalid value \"dravin:xxxxx@127.0.0.250:99999\" for --host"), std::string::npos) << bad.err;
  // Without the port the address parses, so this run gets past the flag and fails later, on
  // another path that could print the address.
  auto unreachable = sb.RunWithSecrets("dravin-rigkit-config",
                                       {"register-host", "--yes", "--host", "dravin:" + secret + "@127.0.0.250"}, {secret});
  EXPECT_EQ(unreachable.code, 1) << unreachable.out << unreachable.err;
}

// The password of a location's user information and an encryption key in
// its query show masked where an error repeats the location, at -vvv, in
// human and in JSON format.
TEST(SecretsCheck, LocationSecretsShowMasked) {
  Sandbox sb;
  sb.Write("config/dravin-rigkit/rigkit.hcl", "version = 1\n\nuser = \"root\"\n");
  const std::string secret = "sk-4c9e1b";
  const std::string key = "ck-77a0f3";
  struct Case {
    std::string location;
    std::string shown;
  };
  // The first location parses and is refused by the S3 backend, which repeats only the user
  // information. In the second the "^" in the host makes parsing fail, so the whole location
  // appears twice, in the outer and the inner message, and both copies must be masked.
  const Case cases[] = {
      {"s3://AKIAEX:" + secret + "@bucket/p", "cannot create an S3 backend: expected no user info, got \"AKIAEX:*****\""},
      {"s3://AKIAEX:" + secret + "@bu^cket/p?x-amz-server-side-encryption-customer-key=" + key,
       "failed to create a backend for \"s3://AKIAEX:*****@bu^cket/p?x-amz-server-side-encryption-customer-key=*****\": "
       "parse \"s3://AKIAEX:*****@bu^cket/p?x-amz-server-side-encryption-customer-key=*****\""},
  };
  for (const auto& c : cases) {
    for (bool json : {false, true}) {
      SCOPED_TRACE(c.location + (json ? " json" : ""));
      std::vector<std::string> args{"list-backups", "--no-cache", "-r", c.location};
      if (json) args.push_back("--json");
      auto r = sb.RunWithSecrets("dravin-admin", args, {secret, key});
      EXPECT_EQ(r.code, 1) << r.out << r.err;
      // The same text is expected with --json, quotes unescaped, so the error stays plain on
      // standard error. Matching it also rules out an exit code of 1 from some other cause.
      EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace rigkit::e2e
