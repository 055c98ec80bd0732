// The answer to a master's question as its session prints it after the
// login identity. Reading never faults; a read that is not done leaves no
// answer; an answer comes from a record that lies within the text and within
// the longest answer allowed, and ends at the first end line with the
// question's marker, so no output holds one; and the text's end cannot change
// what a done read decided, so that output arriving in pieces reads as it
// does whole.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "ssh/session_answer.h"

using rigkit::fuzz::Check;

namespace {

// The marker of the seed inputs' questions.
constexpr std::string_view kMarker = "00112233445566778899aabbccddeeff";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = rigkit::fuzz::AsText(data, size);
  auto read = rigkit::ssh::ReadSessionAnswer(text, kMarker);
  if (!read.done) {
    Check(!read.answer && read.length == 0, "a read still waiting gave an answer");
    Check(text.size() < rigkit::ssh::kMaxSessionAnswer, "a read waits past the longest answer");
  }
  Check(read.answer.has_value() == (read.length > 0), "an answer without its record, or a record without one");
  Check(read.length <= text.size() && read.length <= rigkit::ssh::kMaxSessionAnswer,
        "a record longer than allowed or than the text");
  if (read.answer) {
    Check(read.answer->status >= 0, "a negative status");
    Check(read.answer->output.size() < read.length, "an output longer than its record");
    Check(text.substr(0, read.length).ends_with("\n"), "a record that does not end its line");
    const std::string endLine = "\n" + std::string(rigkit::ssh::kSessionAnswerEnd) + " " + std::string(kMarker) + " ";
    Check(("\n" + read.answer->output).find(endLine) == std::string::npos, "an output that holds the end line");
    Check(text.substr(0, read.length).rfind(endLine) != std::string_view::npos, "an answer not ended by its marker");
    auto whole = rigkit::ssh::ReadSessionAnswer(text.substr(0, read.length), kMarker);
    Check(whole.done && whole.length == read.length && whole.answer == read.answer,
          "a record reads differently without what follows it");
  }
  for (size_t cut = 0; cut < text.size() && cut < 256; ++cut) {
    auto part = rigkit::ssh::ReadSessionAnswer(text.substr(0, cut), kMarker);
    if (!part.done) continue;
    Check(read.done && part.answer == read.answer && part.length == read.length,
          "a piece of the output decided otherwise than the whole");
  }
  return 0;
}
