/*
 * Tests the mapping between C++ records and HCL, where a record's HclMap names its attributes and
 * blocks once for both directions. Encode builds a document tree for Format, while AppendEncoded
 * writes the text directly; reading goes from Parse to Decode, by copy or by moving the body, or
 * from ParseFlat to DecodeFlat. These routes must be interchangeable, so the tests run the same
 * records through them and compare what comes out. Further cases cover key order, unknown keys,
 * absent fields and the source position in decoding errors.
 */
#include "util/hcl/mapping.h"

#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

#include "util/hcl/flat_decode.h"
#include "util/hcl/flat_document.h"
#include "util/hcl/format.h"
#include "util/hcl/parse.h"

namespace rigkit::util::hcl {
namespace {

struct Creds {
  std::string User;
  std::string Host;
  int64_t Port = 0;
  template <class M, class Self>
  static void HclMap(M& m, Self& r) {
    m.Attr("user", r.User);
    m.Attr("host", r.Host);
    m.Attr("port", r.Port);
  }
  bool operator==(const Creds&) const = default;
};

// ssh sits between attributes in the mapping, so path, when present alongside it, is written after
// the block as a separate aligned run.
struct HostRec {
  std::string Hostname;
  bool Localhost = false;
  std::optional<Creds> SSH;
  std::string Path;
  template <class M, class Self>
  static void HclMap(M& m, Self& r) {
    m.Attr("hostname", r.Hostname);
    m.Attr("localhost", r.Localhost);
    m.Block("ssh", r.SSH);
    m.Attr("path", r.Path, Omit::kIfEmpty);
  }
  bool operator==(const HostRec&) const = default;
};

// Gathers field kinds the nested records lack: unsigned, narrow and floating numbers, a list, a
// map and an optional scalar. secure has no omission flag and is written even when empty. maybe
// has none either, yet nullopt writes nothing, while a contained false is written as false.
struct FileRec {
  std::vector<HostRec> Hosts;
  std::string Secure;
  uint64_t Size = 0;
  int32_t Small = 0;
  double Ratio = 0;
  std::vector<std::string> Tags;
  std::map<std::string, int> Counts;
  std::optional<bool> Maybe;
  template <class M, class Self>
  static void HclMap(M& m, Self& r) {
    m.Blocks("host", r.Hosts);
    m.Attr("secure", r.Secure);
    m.Attr("size", r.Size, Omit::kIfEmpty);
    m.Attr("small", r.Small, Omit::kIfEmpty);
    m.Attr("ratio", r.Ratio, Omit::kIfEmpty);
    m.Attr("tags", r.Tags, Omit::kIfEmpty);
    m.Attr("counts", r.Counts, Omit::kIfEmpty);
    m.Attr("maybe", r.Maybe);
  }
  bool operator==(const FileRec&) const = default;
};

TEST(MappingTest, RecordRoundTrip) {
  FileRec rec;
  rec.Hosts.push_back({"local", true, std::nullopt, ""});
  rec.Hosts.push_back({"remote", false, Creds{"u", "10.0.0.1", 2222}, "/opt/x"});
  rec.Secure = "c2VjcmV0";
  // The largest uint64_t, beyond int64_t, so it must be written and read without a signed step.
  rec.Size = 18446744073709551615u;
  rec.Small = -7;
  rec.Ratio = 0.25;
  rec.Tags = {"a", "b"};
  rec.Counts = {{"x", 1}, {"y z", 2}};
  rec.Maybe = false;
  auto text = Format(Encode(rec));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "host {\n"
            "  hostname  = \"local\"\n"
            "  localhost = true\n"
            "}\n"
            "\n"
            "host {\n"
            "  hostname  = \"remote\"\n"
            "  localhost = false\n"
            "\n"
            "  ssh {\n"
            "    user = \"u\"\n"
            "    host = \"10.0.0.1\"\n"
            "    port = 2222\n"
            "  }\n"
            "\n"
            "  path = \"/opt/x\"\n"
            "}\n"
            "\n"
            "secure = \"c2VjcmV0\"\n"
            "size   = 18446744073709551615\n"
            "small  = -7\n"
            "ratio  = 0.25\n"
            "tags   = [\"a\", \"b\"]\n"
            "counts = { x = 1, \"y z\" = 2 }\n"
            "maybe  = false\n");
  auto body = Parse(*text);
  ASSERT_TRUE(body);
  FileRec back;
  ASSERT_TRUE(Decode(*body, back));
  EXPECT_EQ(back, rec);
}

// A record without attributes: its block carries only its presence, so present and absent differ
// in nothing but the optional.
struct Nothing {
  template <class M, class Self>
  static void HclMap(M&, Self&) {}
  bool operator==(const Nothing&) const = default;
};

// Attributes around an empty block.
struct AroundRec {
  std::string Before;
  std::optional<Nothing> Empty;
  int64_t After = 0;
  template <class M, class Self>
  static void HclMap(M& m, Self& r) {
    m.Attr("before", r.Before);
    m.Block("empty", r.Empty);
    m.Attr("after_all", r.After);
  }
  bool operator==(const AroundRec&) const = default;
};

// Records are written straight to text and read from bodies that are given
// up or from the flat form; all must agree exactly with going through the
// document.
template <class R>
void ExpectDirectWaysAgree(const R& rec) {
  auto doc = Format(Encode(rec));
  ASSERT_TRUE(doc) << doc.error().What();
  // Text already in the buffer shows that AppendEncoded adds to it and does not clear it.
  std::string text = "prefix\n";
  ASSERT_TRUE(AppendEncoded(text, rec));
  EXPECT_EQ(text, "prefix\n" + *doc);
  auto body = Parse(*doc);
  ASSERT_TRUE(body) << body.error().What();
  R copied, taken, flat;
  // Has to come before the consuming Decode, after which body has been given up.
  ASSERT_TRUE(Decode(*body, copied));
  ASSERT_TRUE(Decode(std::move(*body), taken));
  EXPECT_EQ(copied, rec);
  EXPECT_EQ(taken, rec);
  auto flatDoc = ParseFlat(*doc);
  ASSERT_TRUE(flatDoc) << flatDoc.error().What();
  ASSERT_TRUE(DecodeFlat(*flatDoc, flat));
  EXPECT_EQ(flat, rec);
}

TEST(MappingTest, DirectTextAndConsumingDecodeAgreeWithTheDocument) {
  FileRec full;
  full.Hosts.push_back({"local", true, std::nullopt, ""});
  full.Hosts.push_back({"remote \"x\" ${y}", false, Creds{"u", "10.0.0.1", 2222}, "/opt/\xC3\xA9"});
  full.Secure = "c2VjcmV0";
  full.Size = 7;
  full.Ratio = 0.5;
  full.Tags = {"a", "b\n"};
  full.Counts = {{"x", 1}, {"y z", 2}};
  full.Maybe = true;
  FileRec hostsOnly;
  hostsOnly.Hosts = {{"a", false, Creds{"u", "h", 1}, "/p"}, {"b", true, std::nullopt, ""}};
  for (const FileRec& rec : {full, FileRec{}, hostsOnly}) {
    SCOPED_TRACE(*Format(Encode(rec)));
    ExpectDirectWaysAgree(rec);
  }
  // With the block present, before and after_all stand in separate runs and are not aligned with
  // each other; without it they form one run, and before is padded from 6 to 9 characters. The
  // direct writer has to get both right.
  for (const AroundRec& rec : {AroundRec{"b", Nothing{}, 1}, AroundRec{"b", std::nullopt, 2}}) {
    SCOPED_TRACE(*Format(Encode(rec)));
    ExpectDirectWaysAgree(rec);
  }
}

// A valid attribute comes before the bad name, so the error is met partway through the record and
// not at its start.
struct BadKeyRec {
  int64_t N = 0;
  template <class M, class Self>
  static void HclMap(M& m, Self& r) {
    m.Attr("fine", r.N);
    m.Attr("not a name", r.N);
  }
};

struct BadBlockRec {
  // Preset, since an empty optional writes no block and its name would not reach the text.
  std::optional<Nothing> B = Nothing{};
  template <class M, class Self>
  static void HclMap(M& m, Self& r) {
    m.Block("bad.block", r.B);
  }
};

TEST(MappingTest, DirectTextFailsAsTheDocumentDoes) {
  // Both ways must fail with the same message. What AppendEncoded leaves in text after a failure
  // is not checked, so this test gives no ground to rely on it.
  auto expectSame = [](const auto& rec, const std::string& want) {
    auto doc = Format(Encode(rec));
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().What(), want);
    std::string text;
    auto st = AppendEncoded(text, rec);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), want);
  };
  FileRec inf;
  inf.Ratio = std::numeric_limits<double>::infinity();
  expectSame(inf, "attribute \"ratio\": number \"inf\" has no HCL form");
  expectSame(BadKeyRec{}, "attribute name \"not a name\" is not a valid identifier");
  expectSame(BadBlockRec{}, "block name \"bad.block\" is not a valid identifier");
}

// Operators may reorder keys by hand; every order, with unknown keys and
// blocks mixed in, reads the same record.
TEST(MappingTest, KeysReadInAnyOrder) {
  std::vector<std::string> lines = {"user = \"u\"\n", "host = \"h\"\n", "port = 22\n", "extra = 1\n", "inner {}\n"};
  // next_permutation returns false once it wraps to the lowest order, so only a sorted start
  // visits all 5! = 120 orders.
  std::sort(lines.begin(), lines.end());
  do {
    std::string src;
    for (const std::string& l : lines) src += l;
    SCOPED_TRACE(src);
    auto body = Parse(src);
    ASSERT_TRUE(body) << body.error().What();
    Creds c;
    ASSERT_TRUE(Decode(*body, c));
    EXPECT_EQ(c, (Creds{"u", "h", 22}));
    auto flat = ParseFlat(src);
    ASSERT_TRUE(flat);
    Creds f;
    ASSERT_TRUE(DecodeFlat(*flat, f));
    EXPECT_EQ(f, c);
  } while (std::next_permutation(lines.begin(), lines.end()));
}

TEST(MappingTest, EmptyFieldsAndUnknownKeys) {
  FileRec empty;
  EXPECT_EQ(*Format(Encode(empty)), "secure = \"\"\n");
  const std::string src = "version = 1\nunknown = [1]\nother {}\nhost {\n  hostname = \"h\"\n  extra = 1\n}\n";
  auto body = Parse(src);
  ASSERT_TRUE(body);
  auto flat = ParseFlat(src);
  ASSERT_TRUE(flat);
  for (bool viaFlat : {false, true}) {
    SCOPED_TRACE(viaFlat ? "flat" : "document");
    FileRec rec;
    // Decoding fills only what the text names. The preset value shows that an absent attribute
    // leaves the field alone, in contrast to the null below, which empties maybe.
    rec.Secure = "kept when absent";
    ASSERT_TRUE(viaFlat ? DecodeFlat(*flat, rec) : Decode(*body, rec).has_value());
    ASSERT_EQ(rec.Hosts.size(), 1u);
    EXPECT_EQ(rec.Hosts[0].Hostname, "h");
    EXPECT_FALSE(rec.Hosts[0].SSH.has_value());
    EXPECT_EQ(rec.Secure, "kept when absent");
    rec.Maybe = true;
    if (viaFlat) {
      ASSERT_TRUE(DecodeFlat(*ParseFlat("maybe = null\n"), rec));
    } else {
      ASSERT_TRUE(Decode(*Parse("maybe = null\n"), rec));
    }
    EXPECT_FALSE(rec.Maybe.has_value());
  }
}

// The flat form points into the text it was read from; what is decoded
// from it owns its strings, escaped or not, and outlives the text.
TEST(MappingTest, FlatDecodeOwnsWhatItTakesFromTheText) {
  // A comment stands between the sign and the digits of port, so the number is no single slice of
  // the text and must still read as -22. path mixes escapes, $${ for a literal ${, and a code
  // point that becomes two UTF-8 bytes.
  std::string src =
      "host {\n  hostname = \"plain\"\n  path = \"tab\\t \\\"q\\\" $${x} \\u00e9\"\n"
      "  ssh {\n    user = \"u\"\n    port = - /* gap */ 22\n  }\n}\n"
      "secure = \"c2VjcmV0\"\nsmall = -7\ntags = [\"a\", \"b\\n\"]\ncounts = { x = 1 }\n";
  auto body = Parse(src);
  ASSERT_TRUE(body) << body.error().What();
  FileRec want;
  ASSERT_TRUE(Decode(*body, want));
  ASSERT_EQ(want.Hosts.size(), 1u);
  EXPECT_EQ(want.Hosts[0].Path, "tab\t \"q\" ${x} \xC3\xA9");
  EXPECT_EQ(want.Hosts[0].SSH->Port, -22);
  FileRec got;
  {
    // The flat form ends with this scope, so got can no longer lean on it.
    auto flat = ParseFlat(src);
    ASSERT_TRUE(flat) << flat.error().What();
    ASSERT_TRUE(DecodeFlat(*flat, got));
  }
  // Overwrites the text the flat form pointed into; a string in got that still referred to it
  // would no longer match want.
  src.assign(src.size(), 'x');
  src.shrink_to_fit();
  EXPECT_EQ(got, want);
}

TEST(MappingTest, DecodingErrorsNameTheirPlace) {
  struct Case {
    const char* name;
    const char* src;
    std::string want;
  };
  // Value errors point at the value, down to the element: in the tags case the 2 stands in column
  // 14, and its index 1 counts from zero. Block errors point at the start of the offending block.
  const Case cases[] = {
      {"string for number", "host {\n  ssh {\n    port = \"22\"\n  }\n}\n",
       "line 3, column 12: attribute \"port\": expected number, found string"},
      {"bool for string", "secure = true\n", "line 1, column 10: attribute \"secure\": expected string, found bool"},
      {"fraction for integer", "small = 1.5\n",
       "line 1, column 9: attribute \"small\": expected a whole number from -2147483648 to 2147483647, found 1.5"},
      {"out of range", "small = 3000000000\n",
       "line 1, column 9: attribute \"small\": expected a whole number from -2147483648 to 2147483647, found 3000000000"},
      {"negative unsigned", "size = -1\n",
       "line 1, column 8: attribute \"size\": expected a whole number from 0 to 18446744073709551615, found -1"},
      {"list element", "tags = [\"a\", 2]\n", "line 1, column 14: attribute \"tags\": element 1: expected string, found number"},
      {"object entry", "counts = { a = \"x\" }\n", "line 1, column 16: attribute \"counts\": key \"a\": expected number, found string"},
      {"two ssh blocks", "host {\n  ssh {}\n  ssh {}\n}\n", "line 3, column 3: only one \"ssh\" block is allowed"},
      {"labelled block", "host \"x\" {}\n", "line 1, column 1: block \"host\" takes no labels"},
      {"huge double", "ratio = 1e999\n", "line 1, column 9: attribute \"ratio\": number 1e999 is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = Parse(c.src);
    ASSERT_TRUE(body) << body.error().What();
    FileRec rec;
    auto st = Decode(*body, rec);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), c.want);
    // The first Decode was given body as an lvalue, so it can still be moved from here, and the
    // consuming form must report the same message.
    auto taken = Decode(std::move(*body), rec);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().What(), c.want);
    auto flat = ParseFlat(c.src);
    ASSERT_TRUE(flat);
    FileRec flatRec;
    // The flat route is held only to failing; no message is compared.
    EXPECT_FALSE(DecodeFlat(*flat, flatRec));
  }
}

}  // namespace
}  // namespace rigkit::util::hcl
