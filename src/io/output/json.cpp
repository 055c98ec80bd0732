#include "io/output/json.h"

namespace rigkit::io::output {

Result<std::string> MarshalJSON(const nlohmann::ordered_json& value) {
  std::string dumped;
  try {
    dumped = value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return Fail(rigkit::Error(e.what()));
  }
  // Outside strings the encoder never writes these characters, so a plain
  // pass over the whole text only touches string contents. DEL is the one
  // control the encoder leaves bare; the terminal's escape of it would be
  // no JSON escape, so it gets JSON's own.
  std::string out;
  out.reserve(dumped.size() + 1);
  for (char c : dumped) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\x7f': out += "\\u007f"; break;
      default: out += c;
    }
  }
  out += '\n';
  return out;
}

}  // namespace rigkit::io::output
