/*
 * Drives the console manager with scripted input and compares what it writes to two captured
 * streams, one for output and one for the log. Format and interactive mode decide most results: in
 * human format a question is written and its answer read, while the other formats and the --yes
 * mode settle it from a default, accept it or refuse it without reading. Text passes through the
 * hiding of secrets and the escaping of control characters before it reaches a stream. The last
 * tests check that write errors come back to the caller and that threads neither overlap in a
 * section nor break each other's lines.
 */
#include "io/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "io/output/display_width.h"
#include "io/output/json.h"
#include "io/output/table.h"

namespace rigkit::io {
namespace {

using output::Format;

// A manager over scripted input, capturing standard output and error.
struct Harness {
  explicit Harness(std::string input = "")
      : in(std::make_shared<StringReader>(std::move(input))),
        out(std::make_shared<BufferWriter>()),
        log(std::make_shared<BufferWriter>()),
        io(in, out, log) {}
  // Members are initialised in the order they are declared, so the three streams must stay above
  // the manager built from them. Sharing ownership lets a test look into the buffers while the
  // manager still writes to them.
  std::shared_ptr<StringReader> in;
  std::shared_ptr<BufferWriter> out;
  std::shared_ptr<BufferWriter> log;
  Manager io;
};

// Human format, --yes: what the environment's start-up sets.
void YesMode(Manager& io) {
  io.SetInteractive(false);
  io.SetCommitChanges(true);
}

// "2026/01/02 03:04:05 " with any digits.
bool StartsWithDateTime(std::string_view s) {
  // D stands for one digit and other characters must match exactly. The shape is 20 characters
  // long with its closing space, and the length check keeps the loop inside shorter input. Only
  // the form is checked, so a month of 99 would pass.
  constexpr std::string_view shape = "DDDD/DD/DD DD:DD:DD ";
  if (s.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // The cast is needed because isdigit is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    if (shape[i] == 'D' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) return false;
  }
  return true;
}

// ---- logging ----

TEST(ManagerLog, VerbosityGatesLevelsAndPrefixes) {
  struct Case {
    int verbosity;
    std::vector<std::string> want;  // prefixes of the lines written, in order
  };
  // Each step up to 3 adds one kind of line to those below it, and 7 shows that higher values act
  // like 3. An empty prefix stands for the plain log line, which begins directly with its date.
  const Case cases[] = {
      {0, {}},
      {1, {""}},
      {2, {"", "Debug "}},
      {3, {"", "Debug ", "Silly "}},
      {7, {"", "Debug ", "Silly "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verbosity);
    Harness h;
    h.io.SetVerbosity(c.verbosity);
    h.io.Logf("one {}", 1);
    h.io.Debugf("two {}", 2);
    h.io.Sillyf("three {}", 3);
    std::vector<std::string> lines;
    const std::string all = h.log->Contents();
    // Cuts the log at its line feeds, leaving them out of the stored lines.
    for (std::size_t pos = 0; pos < all.size();) {
      const auto nl = all.find('\n', pos);
      lines.push_back(all.substr(pos, nl - pos));
      pos = nl + 1;
    }
    ASSERT_EQ(lines.size(), c.want.size()) << all;
    const char* msgs[] = {"one 1", "two 2", "three 3"};
    // The levels are nested and written in call order, so line i belongs to message i at every
    // verbosity. The prefix stands before the date, as in "Debug 2026/01/02 ...", and has to be
    // cut off before the date is checked.
    for (std::size_t i = 0; i < lines.size(); ++i) {
      ASSERT_TRUE(lines[i].starts_with(c.want[i])) << lines[i];
      const std::string_view rest = std::string_view(lines[i]).substr(c.want[i].size());
      EXPECT_TRUE(StartsWithDateTime(rest)) << lines[i];
      EXPECT_TRUE(rest.ends_with(std::string(" ") + msgs[i])) << lines[i];
    }
    EXPECT_EQ(h.out->Contents(), "");
  }
}

TEST(ManagerLog, CarriesTheCallersFileAndLine) {
  Harness h;
  h.io.SetVerbosity(1);
  API& api = h.io;
  // The expected number is that of the very next line, so nothing, not even a comment, may come
  // between this line and the call.
  const int line = __LINE__ + 1;
  api.Logf("hello");
  const std::string got = h.log->Contents();
  // The first 20 characters are the date and time with the space after them. Calling through the
  // API reference shows that the caller's place survives the interface and is not replaced by one
  // inside the manager.
  EXPECT_EQ(got.substr(20), "manager_test.cpp:" + std::to_string(line) + " hello\n");
}

TEST(ManagerLog, ThroughTheLoggerInterface) {
  Harness h;
  h.io.SetVerbosity(1);
  Logger& logger = h.io;
  logger.Logf("pool {}", "ready");
  EXPECT_TRUE(h.log->Contents().ends_with(" pool ready\n"));
}

TEST(ManagerLog, KeepsASingleLineFeed) {
  Harness h;
  h.io.SetVerbosity(1);
  h.io.Logf("ends with a line feed\n");
  // An empty message still gets a line with its date and place, which supplies the second of the
  // two line feeds counted below. The first message brings its own line feed and must not be given
  // another.
  h.io.Logf("");
  const std::string got = h.log->Contents();
  EXPECT_NE(got.find(" ends with a line feed\n"), std::string::npos);
  EXPECT_EQ(got.find("\n\n"), std::string::npos);
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 2);
}

// ---- secrets ----

struct JSONOnly : output::Formatter {
  std::string text;
  Result<std::string> Format(output::Format f) const override {
    if (f != output::Format::JSON) return Fail(output::ErrUnsupportedFormat);
    return text;
  }
};

TEST(ManagerSecrets, HiddenInOutputPromptsJSONAndLogs) {
  Harness h("answer\n");
  h.io.SetVerbosity(1);
  // The empty entry must have no effect. An empty string is found at every position, so replacing
  // it would scatter stars through all the text.
  h.io.Hide({"s3cr3t", ""});
  ASSERT_TRUE(h.io.Println("password is s3cr3t"));
  ASSERT_TRUE(h.io.Writef("--password={}\n", "s3cr3t"));
  // The secret is both in the question and the default, so the brackets that show the default have
  // to be masked too.
  ASSERT_TRUE(h.io.Prompt("Password for s3cr3t?", "s3cr3t"));
  h.io.Logf("running with s3cr3t and again s3cr3t");
  h.io.SetFormat(Format::JSON);
  JSONOnly rec;
  rec.text = "{\n  \"pw\": \"s3cr3t\"\n}\n";
  ASSERT_TRUE(h.io.Output(rec));

  // The prompt ends without a line feed, since on a terminal the user's Enter supplies it. That is
  // why the JSON record follows on the same line here.
  EXPECT_EQ(h.out->Contents(),
            "password is *****\n--password=*****\nPassword for *****? [*****]: {\n  \"pw\": \"*****\"\n}\n");
  EXPECT_TRUE(h.log->Contents().ends_with(" running with ***** and again *****\n")) << h.log->Contents();
}

TEST(ManagerSecrets, SeparateFilters) {
  Harness h;
  h.io.SetVerbosity(1);
  h.io.HideFromOut({"outonly"});
  h.io.HideFromLog({"logonly"});
  // The same text goes to both streams, so each filter is seen to act on its own stream and to
  // leave the other one alone.
  ASSERT_TRUE(h.io.Println("outonly logonly"));
  h.io.Logf("outonly logonly");
  EXPECT_EQ(h.out->Contents(), "***** logonly\n");
  EXPECT_TRUE(h.log->Contents().ends_with(" outonly *****\n"));
}

// ---- questions ----

TEST(ManagerConfirm, InteractiveAnswers) {
  struct Case {
    const char* input;
    bool def;
    bool want;
    int asked;  // times the question was written
  };
  // Letter case does not matter, and an empty line takes the default. Spaces are not forgiven: "
  // y" is refused and the question is put again, so the "n" after it decides.
  const Case cases[] = {
      {"y\n", false, true, 1},       {"Y\n", false, true, 1},      {"Yes\n", false, true, 1},
      {"yEs\n", false, true, 1},     {"n\n", true, false, 1},      {"NO\n", true, false, 1},
      {"\n", true, true, 1},         {"\n", false, false, 1},      {" y\nn\n", true, false, 2},
      {"yy\nmaybe\ny\n", false, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Harness h(c.input);
    auto got = h.io.Confirm("Continue?", c.def);
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(*got, c.want);
    std::string want;
    const char* opts = c.def ? "Continue? [Y/n]: " : "Continue? [y/N]: ";
    want += opts;
    // Rebuilds the expected transcript with one round for each refused answer. For "yy", "maybe",
    // "y" the loop runs twice, quoting the first two, and the question appears three times. The
    // refused answer is quoted in lower case without its leading spaces, so " y" shows up as `y`.
    std::string_view rest = c.input;
    for (int i = 1; i < c.asked; ++i) {
      const auto nl = rest.find('\n');
      std::string bad(rest.substr(0, nl));
      while (!bad.empty() && bad.front() == ' ') bad.erase(0, 1);
      for (auto& ch : bad) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      want += "\nInvalid input `" + bad + "`, please enter either `y` or `n`\n";
      want += opts;
      rest.remove_prefix(nl + 1);
    }
    EXPECT_EQ(h.out->Contents(), want);
  }
}

TEST(ManagerConfirm, EndOfInputIsAnError) {
  // A "y" without a line feed is not yet an answer. Input that ends there must give an error and
  // not the default, which is yes here and would let the program go on unasked.
  for (const char* input : {"", "y"}) {
    SCOPED_TRACE(input);
    Harness h(input);
    auto got = h.io.Confirm("Continue?", true);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrEndOfInput));
  }
}

TEST(ManagerConfirm, YesModeTakesTheDefaultAndSaysSo) {
  // The waiting answer is the opposite of the first default, so a yes below cannot have come from
  // the input.
  Harness h("n\n");
  YesMode(h.io);
  EXPECT_TRUE(h.io.Confirm("Continue?", true).value());
  EXPECT_FALSE(h.io.Confirm("Really?", false).value());
  EXPECT_EQ(h.out->Contents(),
            "Continue? [Y/n]: \nAutomatically selected yes, non-interactive mode enabled\n\n"
            "Really? [y/N]: \nAutomatically selected no, non-interactive mode enabled\n\n");
  // Nothing was read.
  EXPECT_EQ(h.io.Readline().value(), "n\n");
}

TEST(ManagerConfirm, OtherFormatsAnswerTheDefaultSilently) {
  // Neither of these formats may show the question: in JSON it would mix with the document on the
  // same stream. The waiting line must stay unread here too.
  for (auto f : {Format::JSON, Format::Quiet}) {
    Harness h("n\n");
    h.io.SetFormat(f);
    EXPECT_TRUE(h.io.Confirm("Continue?", true).value());
    EXPECT_FALSE(h.io.Confirm("Continue?", false).value());
    EXPECT_EQ(h.out->Contents(), "");
    EXPECT_EQ(h.io.Readline().value(), "n\n");
  }
}

TEST(ManagerCommitChanges, RefusalsByFormat) {
  struct Case {
    const char* name;
    Format format;
    bool yes;
    const char* input;
    const Error* want;  // nullptr: proceeds
    const char* printed;
  };
  // Rows with --yes have no input, so reading would fail and success shows that nothing was read.
  // In JSON and quiet format without --yes the change is refused although a "y" is waiting, each
  // with its own error.
  const Case cases[] = {
      {"human, operator says no", Format::Human, false, "n\n", &ErrNoConfirm, "✘ Changes aborted\n"},
      {"human, operator says yes", Format::Human, false, "y\n", nullptr, ""},
      {"human, bare Enter takes no", Format::Human, false, "\n", &ErrNoConfirm, "✘ Changes aborted\n"},
      {"human --yes", Format::Human, true, "", nullptr, ""},
      {"json without --yes", Format::JSON, false, "y\n", &ErrNoConfirmJSON,
       "{\n  \"message\": \"Changes aborted. --json must be used with --yes to skip user prompts and procceed with "
       "changes.\"\n}\n"},
      {"json --yes", Format::JSON, true, "", nullptr, ""},
      {"quiet without --yes", Format::Quiet, false, "y\n", &ErrNoConfirmQuiet, ""},
      {"quiet --yes", Format::Quiet, true, "", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.input);
    h.io.SetFormat(c.format);
    if (c.yes) YesMode(h.io);
    auto st = h.io.CommitChanges("Would you like to continue?");
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << st.error().What();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), *c.want));
    // The refusal is itself the printable record; the entry prints it.
    auto record = output::FormatterOf(st.error());
    ASSERT_NE(record, nullptr);
    // A second harness keeps the record apart from the question already written to the first one.
    // For the quiet refusal Output succeeds and prints nothing.
    Harness printer;
    printer.io.SetFormat(c.format);
    ASSERT_TRUE(printer.io.Output(*record));
    EXPECT_EQ(printer.out->Contents(), c.printed);
  }
}

TEST(ManagerMustConfirm, OnlyYesEndsTheQuestion) {
  // This question has no default and no way to decline: "n" only brings it back, and yes is
  // accepted in any letter case.
  Harness h("n\nYES\n");
  ASSERT_TRUE(h.io.MustConfirm("Acknowledge?"));
  EXPECT_EQ(h.out->Contents(),
            "Acknowledge? [y]: \nInvalid input `n`, please enter `y` to continue\nAcknowledge? [y]: ");

  // When the input runs out after a refused answer, the loop must end with an error and not ask
  // forever.
  Harness eof("n\n");
  auto st = eof.io.MustCommitChanges("Acknowledge?");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrEndOfInput));

  Harness yes;
  YesMode(yes.io);
  ASSERT_TRUE(yes.io.MustCommitChanges("Acknowledge?"));
  EXPECT_EQ(yes.out->Contents(), "Acknowledge? [y]: \nAutomatically selected yes, non-interactive mode enabled\ny\n");

  // JSON format alone is enough to pass here, without --yes and without output. This differs from
  // CommitChanges, which refuses in the same setting.
  Harness json;
  json.io.SetFormat(Format::JSON);
  ASSERT_TRUE(json.io.MustConfirm("Acknowledge?"));
  EXPECT_EQ(json.out->Contents(), "");
}

TEST(ManagerPrompt, DefaultsAndTrimming) {
  struct Case {
    const char* input;
    const char* want;
  };
  // Only a bare Enter takes the default. A line of spaces counts as typed and is trimmed to an
  // empty answer, and the carriage return of a "\r\n" ending is trimmed as well.
  const Case cases[] = {{"\n", "def"}, {"   \n", ""}, {"  my value \t\n", "my value"}, {"x\r\n", "x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Harness h(c.input);
    EXPECT_EQ(h.io.Prompt("Name", "def").value(), c.want);
    EXPECT_EQ(h.out->Contents(), "Name [def]: ");
  }

  // No one presses Enter in this mode, so the prompt writes the line feed itself and later output
  // starts on a new line.
  Harness yes("typed\n");
  YesMode(yes.io);
  EXPECT_EQ(yes.io.Prompt("Name", "def").value(), "def");
  EXPECT_EQ(yes.out->Contents(), "Name [def]: \n");

  Harness json("typed\n");
  json.io.SetFormat(Format::JSON);
  EXPECT_EQ(json.io.Prompt("Name", "def").value(), "def");
  EXPECT_EQ(json.out->Contents(), "");

  Harness eof;
  EXPECT_TRUE(Is(eof.io.Prompt("Name", "def").error(), ErrEndOfInput));
}

TEST(ManagerPromptLoop, AsksUntilAnswered) {
  // Each empty answer repeats the question. The prompts stand side by side because Enter is not
  // echoed into the captured output.
  Harness h("\n\n  host-1 \n");
  EXPECT_EQ(h.io.PromptLoop("Host").value(), "host-1");
  EXPECT_EQ(h.out->Contents(), "Host: Host: Host: ");

  Harness eof("\n");
  EXPECT_TRUE(Is(eof.io.PromptLoop("Host").error(), ErrEndOfInput));

  for (bool json : {false, true}) {
    // An answer is waiting, but neither mode may read it, and this question has no default to fall
    // back on. The call therefore fails before it writes anything.
    Harness no("x\n");
    if (json) {
      no.io.SetFormat(Format::JSON);
    } else {
      YesMode(no.io);
    }
    auto got = no.io.PromptLoop("Host");
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrNoInput));
    EXPECT_EQ(got.error().What(), "No input to prompt loop");
    EXPECT_EQ(no.out->Contents(), "");
  }
}

TEST(ManagerPromptPassword, InputNotATerminal) {
  // A scripted reader is not a terminal. In that case the prompt is written, the password comes
  // back empty without an error, and the waiting line is left for the next read.
  Harness h("not read\n");
  EXPECT_EQ(h.io.PromptPassword("Password").value(), "");
  EXPECT_EQ(h.out->Contents(), "Password: ");
  EXPECT_EQ(h.io.Readline().value(), "not read\n");

  // With questions turned off the result is an error, so a caller can tell it apart from the empty
  // password above.
  Harness yes;
  YesMode(yes.io);
  EXPECT_TRUE(Is(yes.io.PromptPassword("Password").error(), ErrNoInput));
  Harness json;
  json.io.SetFormat(Format::JSON);
  EXPECT_TRUE(Is(json.io.PromptPassword("Password").error(), ErrNoInput));
}

TEST(ManagerReadline, KeepsWhatWasReadAhead) {
  // A read may fetch more than one line, and the rest must be kept for the next call. The
  // unfinished "tail" is reported as end of input and its text is not returned.
  Harness h("a\nbb\ntail");
  EXPECT_EQ(h.io.Readline().value(), "a\n");
  EXPECT_EQ(h.io.Readline().value(), "bb\n");
  EXPECT_TRUE(Is(h.io.Readline().error(), ErrEndOfInput));
}

// ---- progress and records ----

TEST(ManagerProgress, LinesOnlyInHumanFormat) {
  Harness h;
  ASSERT_TRUE(h.io.Println("plain"));
  ASSERT_TRUE(h.io.Succeed("done"));
  ASSERT_TRUE(h.io.Fail("broken"));
  ASSERT_TRUE(h.io.Spin("Working"));  // output is not a terminal: one line
  ASSERT_TRUE(h.io.Spin("Still working"));
  h.io.StopSpin();
  EXPECT_EQ(h.out->Contents(), "plain\n✓ done\n✘ broken\nWorking\nStill working\n");

  for (auto f : {Format::JSON, Format::Quiet}) {
    Harness q;
    q.io.SetFormat(f);
    ASSERT_TRUE(q.io.Println("plain"));
    ASSERT_TRUE(q.io.Succeed("done"));
    ASSERT_TRUE(q.io.Fail("broken"));
    ASSERT_TRUE(q.io.Spin("Working"));
    EXPECT_EQ(q.out->Contents(), "");
    // Writef ignores the format, unlike the progress calls above, so output that must appear in
    // every format goes through it.
    ASSERT_TRUE(q.io.Writef("{}\n", "always"));
    EXPECT_EQ(q.out->Contents(), "always\n");
  }
}

// Text from outside (names from a repository, a host, a cache file) ends
// up in lines, prompts, records and logs: none of its bytes may drive the
// terminal (move the cursor, clear, retitle) or return to the line start
// to overwrite what was shown. The line breaks and tabs of the text stay.
TEST(ManagerProgress, ControlCharactersNeverReachTheTerminal) {
  // Each row pairs the raw text with its visible form. The C1 literal is split in two because a
  // hex escape takes in every hex digit after it, and the 2 would become part of it.
  const struct {
    const char* name;
    std::string text, shown;
  } cases[] = {
      {"plain", "backup \"n1\" to file:///b", "backup \"n1\" to file:///b"},
      {"line breaks and tabs kept", "a\n\tb\n", "a\n\tb\n"},
      {"a carriage return", "x\r  · restore", "x\\r  · restore"},
      {"an escape sequence", "\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\a\\x1b[2J"},
      {"a backspace", "ab\bc", "ab\\bc"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"a C1 control in UTF-8", "a\xc2\x9b" "2J", "a\\u009b2J"},
      {"UTF-8 kept", "données ✓ 数据", "données ✓ 数据"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The single answer is for CommitChanges, the only call below that reads.
    Harness h("n\n");
    h.io.SetVerbosity(1);
    ASSERT_TRUE(h.io.Succeed(c.text));
    ASSERT_TRUE(h.io.Fail(c.text));
    ASSERT_TRUE(h.io.Println(c.text));
    ASSERT_TRUE(h.io.Spin(c.text));
    h.io.StopSpin();
    ASSERT_TRUE(h.io.Writef("{}|", c.text));
    EXPECT_FALSE(h.io.CommitChanges(c.text));
    // These calls add a line feed even to text that already ends with one, so "a\n\tb\n" is
    // followed by an empty line. WriteErrorLine below adds one only where it is missing.
    EXPECT_EQ(h.out->Contents(), "✓ " + c.shown + "\n✘ " + c.shown + "\n" + c.shown + "\n" + c.shown + "\n" + c.shown +
                                     "|" + c.shown + " [y/N]: ");
    h.io.Logf("{}", c.text);
    // Error lines go to the same stream as the log. This one is written last, which is what the
    // check on the end of the log relies on.
    ASSERT_TRUE(h.io.WriteErrorLine(c.text));
    const std::string log = h.log->Contents();
    EXPECT_NE(log.find(" " + c.shown), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with(c.shown.ends_with('\n') ? c.shown : c.shown + "\n")) << log;
  }
}

// Fails with an error other than ErrUnsupportedFormat, so the two kinds of failure can be told
// apart in Output.
struct Broken : output::Formatter {
  Result<std::string> Format(output::Format) const override { return Fail(Error("cannot render")); }
};

TEST(ManagerOutput, FormatsAndErrors) {
  Harness h;
  JSONOnly json_only;
  json_only.text = "{}\n";
  // A record without a human form is no failure: Output prints nothing and succeeds. The error of
  // the broken record after it has to reach the caller.
  ASSERT_TRUE(h.io.Output(json_only));
  EXPECT_EQ(h.out->Contents(), "");

  auto st = h.io.Output(Broken{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "cannot render");
  EXPECT_EQ(h.out->Contents(), "");

  ASSERT_TRUE(h.io.Output(output::TableFormatter().SetHeader({"Host"}).Append({"a"})));
  EXPECT_EQ(h.out->Contents(), "+------+\n| Host |\n+------+\n| a    |\n+------+\n");

  h.io.SetFormat(Format::JSON);
  // Drops the table printed before, so that only the JSON record is compared.
  h.out->Clear();
  ASSERT_TRUE(h.io.Output(json_only));
  EXPECT_EQ(h.out->Contents(), "{}\n");
}

// A JSON document keeps its look through the terminal's escapes: whatever
// a name read from outside holds, what is written parses as JSON and gives
// back the very name.
TEST(ManagerOutput, JSONStaysValidAndCarriesTheExactName) {
  // The row with all C0 controls passes its length of 32, because a string built from the literal
  // alone would stop at the leading zero byte.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"an escape sequence", "n\x1b]0;t\x07\x1b[2J"},
      {"a carriage return and a backspace", "n\r\bx"},
      {"DEL", "n\x7f"},
      {"every C0 control", std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
                                        "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f",
                                        32)},
      {"C1 controls in UTF-8", "n\xc2\x80\xc2\x85\xc2\x9b\xc2\x9f"},
      {"separators, bidi and zero-width marks", "n\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xae\xe2\x81\xa6\xe2\x80\x8b\xef\xbb\xbf"},
      {"quotes, backslashes and UTF-8", "a\"b\\c données 数据"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.io.SetFormat(Format::JSON);
    JSONOnly rec;
    // Controls must already be JSON escapes when they reach Output. The terminal form \x1b is not
    // valid in JSON, so escaping them there would make the document unreadable.
    auto doc = output::MarshalJSON(nlohmann::ordered_json{{"name", c.text}});
    ASSERT_TRUE(doc) << doc.error().What();
    rec.text = *doc;
    ASSERT_TRUE(h.io.Output(rec));
    // With the last argument false, a parse error gives a discarded value instead of an exception,
    // and the test can print the faulty text.
    const auto parsed = nlohmann::json::parse(h.out->Contents(), nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << h.out->Contents();
    // The fallback text makes a missing name differ from an empty one.
    EXPECT_EQ(parsed.value("name", std::string("(none)")), c.text);
  }
}

// A cell read from outside is shown with its controls escaped, and its
// column is as wide as what is shown, so the frame stays aligned.
TEST(ManagerOutput, TableCellsWithControlsStayAligned) {
  const struct {
    const char* name;
    std::string cell;
  } cases[] = {
      {"an escape sequence", "\x1b[31mred\x1b[0m"},
      {"a carriage return", "abc\rx"},
      {"a tab", "a\tb"},
      {"a backspace and DEL", "a\b\x7f"},
      {"a C1 control in UTF-8", "a\xc2\x9b" "2J"},
      {"a zero-width space and a byte order mark", "a\xe2\x80\x8b\xef\xbb\xbf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The odd cell stands in the first of two columns, so a wrong width would shift the Port
    // column and the right border of its row.
    ASSERT_TRUE(h.io.Output(output::TableFormatter().SetHeader({"Name", "Port"}).Append({c.cell, "1"}).Append({"b", "2"})));
    const std::string shown = h.out->Contents();
    std::size_t width = 0;
    std::size_t lines = 0;
    for (std::size_t at = 0; at < shown.size();) {
      const auto end = shown.find('\n', at);
      ASSERT_NE(end, std::string::npos) << shown;
      // Compares columns on the screen and not bytes, since a character can take several bytes and
      // some take no column. The top border sets the width that the other lines must have.
      const auto w = output::DisplayWidth(std::string_view(shown).substr(at, end - at));
      if (lines++ == 0) width = w;
      EXPECT_EQ(w, width) << shown;
      at = end + 1;
    }
    // Three borders, the header and two rows make six lines; a control that broke a row would
    // change the count.
    EXPECT_EQ(lines, 6u) << shown;
  }
}

// Refuses each write, as a closed pipe would.
struct FailingWriter : Writer {
  Status Write(std::string_view) override { return Fail(Error("write: broken pipe")); }
};

TEST(ManagerOutput, WriteErrorsReachTheCaller) {
  auto log = std::make_shared<BufferWriter>();
  auto mgr = NewManager(std::make_shared<StringReader>("y\n"), std::make_shared<FailingWriter>(), log);
  Manager& io = *mgr;
  io.SetVerbosity(1);
  EXPECT_EQ(io.Println("x").error().What(), "write: broken pipe");
  // An answer is waiting, so the error can only come from writing the question. The log has its
  // own writer and keeps working.
  EXPECT_EQ(io.Confirm("Continue?", true).error().What(), "write: broken pipe");
  EXPECT_EQ(io.Write("x").error().What(), "write: broken pipe");
  io.Logf("logging still works");
  EXPECT_TRUE(log->Contents().ends_with(" logging still works\n"));
}

TEST(ManagerInteractive, SectionsGetTheModeAndNeverOverlap) {
  Harness h;
  // The flag starts as the opposite of the first expected mode, and the second call has to turn it
  // back, so a section that was not run would be noticed in both cases.
  bool seen = false;
  h.io.WithInteractive([&](bool interactive) { seen = interactive; });
  EXPECT_TRUE(seen);
  h.io.SetInteractive(false);
  h.io.WithInteractive([&](bool interactive) { seen = interactive; });
  EXPECT_FALSE(seen);

  h.io.SetInteractive(true);
  // Counts the threads now inside a section and the highest number seen at once, which has to stay
  // at 1.
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  auto section = [&] {
    for (int i = 0; i < 50; ++i) {
      h.io.WithInteractive([&](bool) {
        const int now = ++inside;
        most = std::max(most.load(), now);
        // The section may write; the output lock is taken after the section's.
        (void)h.io.Writef("{}", "");
        // Gives the other thread a chance to run while this one is still inside, which makes an
        // overlap more likely to show.
        std::this_thread::yield();
        --inside;
      });
    }
  };
  std::thread a(section), b(section);
  a.join();
  b.join();
  EXPECT_EQ(most.load(), 1);
}

TEST(ManagerConcurrency, LinesFromManyThreadsStayWhole) {
  Harness h;
  h.io.SetVerbosity(1);
  std::vector<std::thread> threads;
  // Four threads with 100 rounds each must give 400 lines on each stream.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        (void)h.io.Println(fmt::format("thread {} line {}", t, i));
        h.io.Logf("thread {} log {}", t, i);
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::string out = h.out->Contents();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 400);
  // The count alone would miss mixed lines, so the last line of each thread must also be found in
  // one piece, with its line feed.
  for (int t = 0; t < 4; ++t) EXPECT_NE(out.find(fmt::format("thread {} line 99\n", t)), std::string::npos);
  const std::string log = h.log->Contents();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 400);
}

}  // namespace
}  // namespace rigkit::io
