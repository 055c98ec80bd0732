/*
 * Checks errors that carry a printable record beside their plain text. The record renders itself
 * for people or as JSON and refuses other formats. It is looked up on the outermost error only, so
 * wrapping hides it while Is still finds the identity.
 */
#include "io/output/format.h"

#include <gtest/gtest.h>

#include "io/output/json.h"

namespace rigkit::io::output {
namespace {

TEST(ErrorMessage, RendersPerFormat) {
  ErrorMessage e("Changes aborted");
  EXPECT_EQ(e.Format(Format::Human).value(), "✘ Changes aborted\n");
  EXPECT_EQ(e.Format(Format::JSON).value(), "{\n  \"message\": \"Changes aborted\"\n}\n");
  // The cast value 7 must be refused just like Quiet, and not fall through to one of the two
  // forms.
  for (auto f : {Format::Quiet, static_cast<Format>(7)}) {
    auto r = e.Format(f);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrUnsupportedFormat));
    EXPECT_EQ(r.error().What(), "Unsupported Format");
  }
}

TEST(FormattedError, OnlyTheTopValueIsPrintable) {
  const Error err = NewFormattedError("Changes aborted");
  EXPECT_EQ(err.What(), "Changes aborted");
  auto record = FormatterOf(err);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Format(Format::Human).value(), "✘ Changes aborted\n");

  // A copy keeps identity and record; a wrapped one is an ordinary error.
  const Error copy = err;
  EXPECT_TRUE(Is(copy, err));
  EXPECT_NE(FormatterOf(copy), nullptr);
  const Error wrapped = Wrap(err, "while deploying");
  EXPECT_TRUE(Is(wrapped, err));
  EXPECT_EQ(FormatterOf(wrapped), nullptr);
  EXPECT_EQ(FormatterOf(Error("plain")), nullptr);
}

TEST(FormattedError, WithFormatterKeepsTextAndCause) {
  const Error cause("disk full");
  // The record's text differs from the error's own, so the checks below would notice if one
  // replaced the other.
  const Error err = WithFormatter(Wrap(cause, "saving"), std::make_shared<ErrorMessage>("saving failed"));
  EXPECT_EQ(err.What(), "saving: disk full");
  EXPECT_TRUE(Is(err, cause));
  ASSERT_NE(FormatterOf(err), nullptr);
  EXPECT_EQ(FormatterOf(err)->Format(Format::Human).value(), "✘ saving failed\n");
}

}  // namespace
}  // namespace rigkit::io::output
