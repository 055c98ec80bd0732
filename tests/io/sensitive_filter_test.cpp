#include "io/sensitive_filter.h"

#include <gtest/gtest.h>

#include <vector>

namespace rigkit::io {
namespace {

TEST(SensitiveDataFilter, HidesEveryMemberWhereverItStands) {
  struct Case {
    const char* name;
    std::vector<std::string> secrets;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"nothing registered", {}, "pw is hunter2", "pw is hunter2"},
      {"empty string ignored", {""}, "abc", "abc"},
      {"every occurrence", {"hunter2"}, "hunter2 and hunter2!", "***** and *****!"},
      {"inside a word", {"s3cr3t"}, "--password=s3cr3t'", "--password=*****'"},
      {"longer member containing a shorter one", {"pass", "password1"}, "password1 pass", "***** *****"},
      {"overlapping members leave no tail", {"abc", "bcd"}, "xabcdx", "x*****x"},
      {"overlapping the other way round", {"bcd", "abc"}, "xabcdx", "x*****x"},
      {"overlapping occurrences of one member", {"aa"}, "aaa-", "*****-"},
      {"multi-byte secret", {"pässwörd"}, "=pässwörd=", "=*****="},
      {"secret spanning a line feed", {"a\nb"}, "xa\nby", "x*****y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SensitiveDataFilter f;
    for (const auto& s : c.secrets) f.Add(s);
    EXPECT_EQ(f.Hide(c.text), c.want);
  }
}

}  // namespace
}  // namespace rigkit::io
