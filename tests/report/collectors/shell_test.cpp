/*
 * Follows shell collectors from running a command to reading its text back out of a report. Tests
 * run real programs, or small scripts on a temporary PATH, through ShellCollector, store the
 * result with StoreAndOpen and open it with MakeShellReader, so that both ends must agree on file
 * names. A command that fails or is not found is recorded as an error on its stderr file, whereas
 * a lack of descriptors fails the step itself. Further tests cover program lookup in memory, the
 * trimming of long output, and the masking of passwords and keys in process lists, for which they
 * start real processes.
 */
#include "report/collectors/shell.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "collect_helpers.h"
#include "support/descriptor_limit.h"
#include "support/report_fixtures.h"
#include "util/commander/exec_cmd.h"
#include "util/commander/stream.h"
#include "util/fs_lookpath.h"

namespace rigkit::report::collectors {
namespace {

using testhelp::BodyText;
using testhelp::FilePaths;
using testhelp::LocalEnv;
using testhelp::ScopedPath;
using testhelp::ScratchDir;
using testhelp::StoreAndOpen;

std::string errorOf(const Result<ShellOutput>& r) { return r ? "" : r.error().What(); }

// The table is static so that the returned reference stays valid after the call. The id has to be
// one of the table's.
const ShellCfg& configOf(const std::string& id) {
  static const std::vector<ShellCfg> rows = ShellCollectorConfigs();
  auto it = std::find_if(rows.begin(), rows.end(), [&](const ShellCfg& c) { return c.ID == id; });
  EXPECT_NE(it, rows.end()) << id;
  return *it;
}

// Runs against the real machine, so the programs have to be installed. One that is missing fails
// the test with its name instead of being skipped.
TEST(ShellCollectorTest, EveryCollectorOnThisMachine) {
  util::OsFileSystem fs;
  util::MemFileSystem store;
  auto env = LocalEnv(fs);
  const auto rows = ShellCollectorConfigs();
  // A collector added to or taken from the table has to be counted here too.
  ASSERT_EQ(rows.size(), 19u);
  // Commands that read what an unprivileged container may hide (the kernel
  // ring buffer, the login records) may fail; they still leave their trace.
  const std::vector<std::string> mayFail = {"dmesg", "rebootTime", "shutdownTime"};
  for (const auto& cfg : rows) {
    SCOPED_TRACE(cfg.ID);
    // Looks in the PATH directories first and then in the row's own extra ones. Doing this before
    // the run gives a clear message for a missing program, which would otherwise show up just as
    // an odd file list.
    auto found = util::FsLookPathExplicit(fs, [&] {
      auto d = util::SearchPathDirs();
      d.insert(d.end(), cfg.ExtraSearchPath.begin(), cfg.ExtraSearchPath.end());
      return d;
    }(), cfg.Cmd);
    ASSERT_TRUE(found) << "the program " << cfg.Cmd << " is needed by this test and is not installed";
    Collector c = ShellCollector(cfg);
    EXPECT_TRUE(c.ValidForPreinstall);
    auto got = c.Collect(Context::Background(), env, {});
    EXPECT_FALSE(got.Err);
    ASSERT_TRUE(got.Output);
    EXPECT_FALSE(got.Output->Data);
    auto paths = FilePaths(got);
    for (const auto& p : paths) EXPECT_TRUE(p == cfg.ID + "_stdout" || p == cfg.ID + "_stderr") << p;
    if (std::find(mayFail.begin(), mayFail.end(), cfg.ID) == mayFail.end()) {
      ASSERT_FALSE(paths.empty());
      // Standard output comes first in the list, so its presence can be checked at index 0 whether
      // or not the command also wrote to standard error.
      EXPECT_EQ(paths[0], cfg.ID + "_stdout");
      // The round trip through a stored report shows that the names the collector wrote are the
      // ones its reader looks for.
      auto r = StoreAndOpen(store, {{cfg.ID, got}});
      auto out = MakeShellReader(cfg.ID)(*r, "h");
      ASSERT_TRUE(out) << out.error().What();
      EXPECT_FALSE(out->Stdout.empty());
    } else {
      // For these commands a file from either stream will do, but leaving nothing at all is still
      // a failure.
      EXPECT_FALSE(paths.empty());
    }
  }
}

// Command and arguments are joined by single blanks without quoting, and a command without
// arguments leaves no blank at the end.
TEST(ShellCollectorTest, Descriptions) {
  EXPECT_EQ(ShellCollector(configOf("ulimit")).Description, "Records the output of `sh -c ulimit -a`");
  EXPECT_EQ(ShellCollector(configOf("top")).Description, "Records the output of `top -b -n 1`");
  EXPECT_EQ(ShellCollector(configOf("uptime")).Description, "Records the output of `uptime`");
  EXPECT_EQ(ShellCollector(configOf("lsblkRota")).Description, "Records the output of `lsblk -d -o rota`");
}

// Each script stands for one way a run can end, and the same result is checked twice: as the
// collector returns it and as the reader sees it after storage.
TEST(ShellCollectorTest, LookupAndFailureCases) {
  ScratchDir bin;
  bin.Script("a/prints", "#!/bin/sh\necho hello\n");
  bin.Script("a/silent", "#!/bin/sh\nexit 0\n");
  bin.Script("a/fails", "#!/bin/sh\necho partial\nexit 1\n");
  // The same name exists in both directories. The copy in a, searched first, lacks the execute
  // bit, so the lookup has to pass over it and go on to b.
  bin.Script("a/noexec", "#!/bin/sh\necho wrong one\n", 0644);
  bin.Script("b/noexec", "#!/bin/sh\necho right one\n");
  // Writing a script below it is what makes a/isdir a directory.
  bin.Script("a/isdir/keep", "");
  bin.Script("b/isdir", "#!/bin/sh\necho from b\n");
  bin.Script("a/both", "#!/bin/sh\necho out\necho err >&2\n");
  // Puts a before b, so a usable program in a would win. The order is what gives the two skipping
  // cases their meaning.
  ScopedPath path(bin.Path("a") + ":" + bin.Path("b"));

  util::OsFileSystem fs;
  util::MemFileSystem store;
  auto env = LocalEnv(fs);
  struct Case {
    const char* name;
    std::string cmd;
    // A stream without text leaves no file. The silent script therefore records nothing, and its
    // reader fails because the list of files does not exist.
    std::vector<std::string> files;
    std::string stdoutBody;
    std::string stderrErr;   // substring of the <id>_stderr entry's error text
    std::string readerErr;   // substring of the reader's error; "" for success
  } cases[] = {
      {"prints and exits 0", "prints", {"probe_stdout"}, "hello\n", "", ""},
      {"prints nothing", "silent", {}, "", "", "/report/h/probe.files.json not found"},
      {"prints one line and exits 1", "fails", {"probe_stdout", "probe_stderr"}, "partial\n",
       "error running command: ", "exit status 1"},
      {"missing program", "x", {"probe_stderr"}, "", "exec: \"x\": executable file not found in $PATH",
       "exec: \"x\": executable file not found in $PATH"},
      {"file without an execute bit is skipped", "noexec", {"probe_stdout"}, "right one\n", "", ""},
      {"directory named like the program is skipped", "isdir", {"probe_stdout"}, "from b\n", "", ""},
      {"both streams", "both", {"probe_stdout", "probe_stderr"}, "out\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ShellCollector({"probe", c.cmd, {}, {}, {}, true}).Collect(Context::Background(), env, {});
    EXPECT_FALSE(got.Err);
    EXPECT_EQ(FilePaths(got), c.files);
    // The output object is present even when it holds no files, as for the silent script.
    for (const auto& f : got.Output->Files) {
      if (f.Path == "probe_stdout") {
        EXPECT_EQ(BodyText(f), c.stdoutBody);
        EXPECT_EQ(f.Err, "");
      }
      if (f.Path == "probe_stderr") {
        // An empty expected text is found in any string, so this check proves nothing for runs
        // without an error; the branch below covers those.
        EXPECT_NE(f.Err.find(c.stderrErr), std::string::npos) << f.Err;
        if (c.stderrErr.empty()) {
          EXPECT_EQ(f.Err, "");
        } else {
          EXPECT_EQ(BodyText(f), "<none>");
        }
      }
    }
    auto r = StoreAndOpen(store, {{"probe", got}});
    auto out = MakeShellReader("probe")(*r, "h");
    if (c.readerErr.empty()) {
      ASSERT_TRUE(out) << out.error().What();
      EXPECT_EQ(out->Stdout, c.stdoutBody);
    } else {
      // A failed command is an error to the reader even if it printed something first: "partial"
      // is kept in the report, but the caller gets "exit status 1".
      EXPECT_NE(errorOf(out).find(c.readerErr), std::string::npos) << errorOf(out);
    }
  }
}

// A command that cannot get descriptors for its pipes never ran, and no
// later one would: the step fails instead of recording one file's error.
TEST(ShellCollectorTest, NoDescriptorsForTheCommandsPipesFailsTheStep) {
  ScratchDir bin;
  bin.Script("a/prints", "#!/bin/sh\necho hello\n");
  ScopedPath path(bin.Path("a"));
  util::OsFileSystem fs;
  auto env = LocalEnv(fs);
  // The same collector object is used for both runs, so the descriptors are the one thing that
  // differs between them.
  const Collector probe = ShellCollector({"probe", "prints", {}, {}, {}, true});
  // With descriptors to spare the same collector succeeds.
  Collected before = probe.Collect(Context::Background(), env, {});
  ASSERT_FALSE(before.Err) << before.Err->What();
  ASSERT_EQ(FilePaths(before), (std::vector<std::string>{"probe_stdout"}));

  Collected during;
  // Just the collecting happens without descriptors. The result is carried out of the lambda and
  // checked afterwards.
  ASSERT_TRUE(rigkit::testing::WithoutFreeDescriptors([&] { during = probe.Collect(Context::Background(), env, {}); }));
  ASSERT_TRUE(during.Err) << "the step went on: " << (during.Output ? FilePaths(during).size() : 0) << " files";
  // This is the system's own text for running out of descriptors, so the cause has to survive in
  // the step's error.
  EXPECT_NE(during.Err->What().find("Too many open files"), std::string::npos) << during.Err->What();
  EXPECT_FALSE(during.Output);
}

TEST(ShellCollectorTest, SysctlWithAnEmptyPathIsFoundInTheExtraDirectories) {
  util::OsFileSystem fs;
  auto env = LocalEnv(fs);
  // With PATH empty the program can be found only through the row's extra directories.
  ScopedPath path("");
  auto got = ShellCollector(configOf("sysctl")).Collect(Context::Background(), env, {});
  // Exactly one file also means that the command wrote nothing to standard error.
  ASSERT_EQ(FilePaths(got).size(), 1u);
  EXPECT_EQ(FilePaths(got)[0], "sysctl_stdout");

  // In memory: the first extra directory that holds it wins.
  util::MemFileSystem mem;
  ASSERT_TRUE(mem.MkdirAll("/usr/sbin", 0755));
  ASSERT_TRUE(mem.MkdirAll("/usr/local/sbin", 0755));
  ASSERT_TRUE(mem.WriteFile("/usr/local/sbin/sysctl", "", 0755));
  ASSERT_TRUE(mem.WriteFile("/usr/sbin/sysctl", "", 0755));
  // The copy in /usr/local/sbin was written first, so the answer shows that the order of the list
  // decides and not the order of creation.
  EXPECT_EQ(*util::FsLookPathExplicit(mem, configOf("sysctl").ExtraSearchPath, "sysctl"), "/usr/sbin/sysctl");
}

// The reader takes files named plainly stdout and stderr as well as those with the collector's id
// in front.
TEST(ShellReaderTest, FilesNamedStdoutAndStderr) {
  util::MemFileSystem fs;
  testing::ReportBuilder b;
  b.File("h", "probe", "stdout", std::string("plain out"));
  b.File("h", "probe", "stderr", std::string("plain err"));
  b.File("h", "other", "other_stdout", std::string("x"), "exec: \"other\": permission denied");
  ASSERT_TRUE(b.Unpack(fs, "/rep"));
  auto r = schema::NewReportReader(fs, "/rep");
  ASSERT_TRUE(r);
  auto out = MakeShellReader("probe")(**r, "h");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Stdout, "plain out");
  EXPECT_EQ(out->Stderr, "plain err");
  // An entry's error text wins over its body.
  EXPECT_EQ(errorOf(MakeShellReader("other")(**r, "h")), "exec: \"other\": permission denied");
  // An unknown host and a known host without this collector give different messages, so a caller
  // can tell the two apart.
  EXPECT_EQ(errorOf(PSReader(**r, "nope")), "No host found named nope");
  EXPECT_EQ(errorOf(PSReader(**r, "h")), "No collector found with ID ps on host h");
}

// Lines are counted by their line feeds. An unfinished last line is kept on top of the count, so
// "one\ntwo\nthree" with a limit of 2 stays whole, while the same text with a final line feed
// loses "one".
TEST(TailTest, Cases) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t n;
    std::string want;
  } cases[] = {
      {"final newlines", "one\ntwo\nthree\n", 2, "two\nthree\n"},
      {"no final newline", "one\ntwo\nthree", 2, "one\ntwo\nthree"},
      {"fewer lines", "one\n", 2, "one\n"},
      {"empty", "", 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fields are path, source path, error text and body. The checks below make sure that
    // trimming the body leaves both paths as they were.
    auto f = Tail(c.n)({"p", "/src", "", schema::NewBytesBody("p", c.in)});
    EXPECT_EQ(BodyText(f), c.want);
    EXPECT_EQ(f.Path, "p");
    EXPECT_EQ(f.SourcePath, "/src");
  }
  // An entry without a body, such as one that just carries an error, must pass through without
  // being read.
  EXPECT_EQ(Tail(2)({"p", "", "", nullptr}).Body, nullptr);

  std::string kernel;
  for (int i = 1; i <= 1500; ++i) kernel += "[" + std::to_string(i) + "] line\n";
  const auto& dmesg = configOf("dmesg");
  ASSERT_EQ(dmesg.StdoutTransforms.size(), 1u);
  auto kept = BodyText(dmesg.StdoutTransforms[0]({"dmesg_stdout", "", "", schema::NewBytesBody("d", kernel)}));
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 1000);
  // Of 1500 lines the last 1000 stay, so the first one kept is number 501.
  EXPECT_TRUE(kept.starts_with("[501] line\n"));
}

// A name without a slash is searched for in the directories, and one with a slash is taken as a
// path. The two fail in different ways.
TEST(FsLookPathTest, Cases) {
  util::MemFileSystem fs;
  ASSERT_TRUE(fs.MkdirAll("/a", 0755));
  ASSERT_TRUE(fs.MkdirAll("/b", 0755));
  ASSERT_TRUE(fs.WriteFile("/prog", "", 0755));     // "." is the root of the in-memory tree
  ASSERT_TRUE(fs.WriteFile("/b/prog", "", 0755));
  ASSERT_TRUE(fs.WriteFile("/b/other", "", 0755));
  ASSERT_TRUE(fs.WriteFile("/a/plain", "", 0644));
  // An empty entry is not the working directory: what lies there is skipped.
  EXPECT_EQ(*util::FsLookPathExplicit(fs, {"/a", "", "/b"}, "prog"), "/b/prog");
  EXPECT_EQ(*util::FsLookPathExplicit(fs, {"/a", "", "/b"}, "other"), "/b/other");
  // In a search a file without the execute bit counts as not there, so the error is the general
  // "not found" one.
  auto missing = util::FsLookPathExplicit(fs, {"/a"}, "plain");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "exec: \"plain\": executable file not found in $PATH");
  EXPECT_TRUE(Is(missing.error(), util::ErrExecutableNotFound));
  // The same file named by its path is not searched for, so the empty list does not matter and the
  // error tells the real reason. It must not match ErrExecutableNotFound.
  auto denied = util::FsLookPathExplicit(fs, {}, "/a/plain");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().What(), "exec: \"/a/plain\": permission denied");
  EXPECT_FALSE(Is(denied.error(), util::ErrExecutableNotFound));

  {
    ScopedPath path("/a:/b");
    // This variant turns "not found" into success with an empty path. That holds for searched
    // names; a path with a slash that does not exist remains an error, as below.
    EXPECT_EQ(*util::FsLookPathIfExists(fs, "nowhere"), "");
    EXPECT_EQ(*util::FsLookPathIfExists(fs, "other"), "/b/other");
    auto gone = util::FsLookPathIfExists(fs, "/a/gone");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().What(), "exec: \"/a/gone\": stat /a/gone: no such file or directory");
  }
}

TEST(ShellCollectorTest, SecretsInProcessListsAreMasked) {
  // A process whose arguments hold a statement with cloud keys, as a
  // backup's dravinctl query does.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The words after the script become $0 and $1 of the shell. They are not run, but they are part
  // of its command line, which is where ps finds the statement.
  auto cmd = util::commander::LocalCommander()(
      ctx, "/bin/sh",
      {"-c", "sleep 30", "report-test",
       "BACKUP DATABASE db TO S3 'bucket/x' CREDENTIALS '{\"aws_secret_access_key\":\"S3CR3T\"}'"});
  // The process has to be up before ps runs. Its sleep bounds how long it can stay behind if the
  // test ends early.
  auto pid = cmd->Start();
  ASSERT_TRUE(pid) << pid.error().What();

  util::OsFileSystem fs;
  util::MemFileSystem store;
  auto env = LocalEnv(fs);
  // The list is taken while the process is alive; the cancel and Wait that follow then end it and
  // collect its exit.
  auto got = ShellCollector(configOf("ps")).Collect(Context::Background(), env, {});
  cancel();
  (void)cmd->Wait();

  auto r = StoreAndOpen(store, {{"ps", got}});
  auto out = PSReader(*r, "h");
  ASSERT_TRUE(out) << out.error().What();
  // The whole credentials literal is replaced, key name included, while the rest of the statement
  // stays readable.
  EXPECT_NE(out->Stdout.find("report-test BACKUP DATABASE db TO S3 'bucket/x' CREDENTIALS '*****'"), std::string::npos)
      << out->Stdout;
  // No entry of the unpacked report holds the secret.
  auto s = store.Walk("/report", [&](const std::string& p, const util::FileInfo* info, const Error*) -> Status {
    if (info && info->IsRegular()) {
      EXPECT_EQ(store.ReadFile(p)->find("S3CR3T"), std::string::npos) << p;
    }
    return Ok();
  });
  EXPECT_TRUE(s);
}

// Processes whose arguments hold passwords in the forms the database and
// its clients take, and some that hold none: each line of the process list
// keeps its words but the secrets.
TEST(ShellCollectorTest, PasswordFormsInProcessListsAreMasked) {
  struct Case {
    std::vector<std::string> args;  // $0 and the arguments of a waiting shell
    std::string secret;             // empty: nothing on the line is masked
    std::string shown;
  };
  // A -p is treated as a password just where it is one. The value attached to mysql's -p is
  // masked, ssh keeps its port, mkdir keeps its flag, and the lone -p of mysqldump does not
  // swallow the word after it.
  const Case cases[] = {
      {{"mysql", "-uroot", "-pS3cr3t-1", "app"}, "S3cr3t-1", "mysql -uroot -p***** app"},
      {{"report-test", "SET PASSWORD FOR 'a'@'%' = PASSWORD('S3cr3t-2')"}, "S3cr3t-2",
       "report-test SET PASSWORD FOR 'a'@'%' = PASSWORD('*****')"},
      {{"report-test", "CREATE USER u IDENTIFIED WITH auth_plugin BY 'S3cr3t-3'"}, "S3cr3t-3",
       "report-test CREATE USER u IDENTIFIED WITH auth_plugin BY '*****'"},
      {{"report-test", "GRANT ALL ON *.* TO u IDENTIFIED BY PASSWORD '*S3cr3t-4'"}, "S3cr3t-4",
       "report-test GRANT ALL ON *.* TO u IDENTIFIED BY PASSWORD '*****'"},
      {{"ssh", "-p2201", "h1", "mkdir", "-p", "/x"}, "", "ssh -p2201 h1 mkdir -p /x"},
      {{"mysqldump", "-p", "-uroot", "app"}, "", "mysqldump -p -uroot app"},
  };
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<std::unique_ptr<util::commander::Cmd>> running;
  // Ends the processes however the test leaves its scope, also when an assertion returns early. It
  // is declared after the vector it refers to and so is destroyed before it. Cancelling comes
  // first, since otherwise each Wait would last until the sleep is over.
  struct Stop {
    CancelFunc cancel;
    std::vector<std::unique_ptr<util::commander::Cmd>>& cmds;
    ~Stop() {
      cancel();
      for (auto& c : cmds) (void)c->Wait();
    }
  } stop{cancel, running};
  // All shells are started before ps runs, so one process list serves every case.
  for (const auto& c : cases) {
    std::vector<std::string> args{"-c", "sleep 30"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto cmd = util::commander::LocalCommander()(ctx, "/bin/sh", args);
    auto pid = cmd->Start();
    ASSERT_TRUE(pid) << pid.error().What();
    // Stored once Start has succeeded, so the clean-up waits only for processes that really began.
    running.push_back(std::move(cmd));
  }

  util::OsFileSystem fs;
  util::MemFileSystem store;
  auto env = LocalEnv(fs);
  auto got = ShellCollector(configOf("ps")).Collect(Context::Background(), env, {});
  auto r = StoreAndOpen(store, {{"ps", got}});
  auto out = PSReader(*r, "h");
  ASSERT_TRUE(out) << out.error().What();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    // The line feed at the end makes the match reach the end of the process's line, so words that
    // were cut off or added would be noticed.
    EXPECT_NE(out->Stdout.find("/bin/sh -c sleep 30 " + c.shown + "\n"), std::string::npos) << out->Stdout;
    if (!c.secret.empty()) {
      // Searching the whole output, not just the matched line, also catches a copy of the secret
      // shown by another process.
      EXPECT_EQ(out->Stdout.find(c.secret), std::string::npos) << out->Stdout;
    }
  }
}

}  // namespace
}  // namespace rigkit::report::collectors
