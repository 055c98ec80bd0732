/*
 * Attaches printable records to errors, so that code holding an error can fetch its record with
 * FormatterOf and print it in the run's format.
 */
#include "io/output/format.h"

#include <nlohmann/json.hpp>

#include "io/output/json.h"

namespace rigkit::io::output {

Result<std::string> ErrorMessage::Format(output::Format format) const {
  switch (format) {
    case output::Format::JSON: {
      nlohmann::ordered_json j;
      j["message"] = Message;
      return MarshalJSON(j);
    }
    case output::Format::Human:
      return "✘ " + Message + "\n";
    default:
      // Manager::Output treats this error as nothing to print, so quiet runs stay silent.
      return Fail(ErrUnsupportedFormat);
  }
}

rigkit::Error NewFormattedError(std::string message) {
  // The record copies the message first, because the next line moves it into the error.
  auto record = std::make_shared<const ErrorMessage>(message);
  return rigkit::Error(std::move(message)).WithDetail(FormattedDetail{std::move(record)});
}

rigkit::Error WithFormatter(const rigkit::Error& err, std::shared_ptr<const Formatter> record) {
  return err.WithDetail(FormattedDetail{std::move(record)});
}

std::shared_ptr<const Formatter> FormatterOf(const rigkit::Error& err) {
  const auto* d = err.TopDetail<FormattedDetail>();
  return d ? d->record : nullptr;
}

}  // namespace rigkit::io::output
