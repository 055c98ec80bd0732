// Output formats and printable records.
//
// Every result a command prints is a record that renders itself for the
// run's format. A record with nothing to show in a format returns
// ErrUnsupportedFormat, which the I/O manager swallows.
//
// Implementers name the parameter type qualified (`io::output::Format`),
// because inside a Formatter the unqualified name is the member function.
#pragma once

#include <memory>
#include <string>

#include "util/error.h"

namespace rigkit::io::output {

enum class Format : int {
  JSON = 0,
  Human = 1,
  Quiet = 2,
};

inline const rigkit::Error ErrUnsupportedFormat = rigkit::Error::Sentinel("Unsupported Format");
inline const rigkit::Error ErrEmptyTable = rigkit::Error::Sentinel("Failed to render empty table");

// A printable record: renders itself for one output format.
class Formatter {
 public:
  virtual ~Formatter() = default;
  // The bytes to print in `format`, or ErrUnsupportedFormat.
  [[nodiscard]] virtual Result<std::string> Format(output::Format format) const = 0;
};

// The printable form of a failure: JSON {"message": ...}, human "✘ <message>\n",
// nothing (ErrUnsupportedFormat) in quiet or any other format.
class ErrorMessage final : public Formatter {
 public:
  explicit ErrorMessage(std::string message) : Message(std::move(message)) {}
  [[nodiscard]] Result<std::string> Format(output::Format format) const override;

  std::string Message;
};

// The detail an Error carries when it is itself a printable record.
struct FormattedDetail {
  std::shared_ptr<const Formatter> record;
};

// An error whose text is `message` and which prints as ErrorMessage{message}.
// Each call makes a new identity, so it serves to define sentinels too:
//   inline const Error ErrX = output::NewFormattedError("text");
[[nodiscard]] rigkit::Error NewFormattedError(std::string message);

// A copy of `err` (same text, same cause chain) that prints as `record`.
[[nodiscard]] rigkit::Error WithFormatter(const rigkit::Error& err, std::shared_ptr<const Formatter> record);

// The printable record carried by `err` itself, or nullptr. Only the top
// value counts: an error wrapped by a caller is an ordinary failure.
[[nodiscard]] std::shared_ptr<const Formatter> FormatterOf(const rigkit::Error& err);

}  // namespace rigkit::io::output
