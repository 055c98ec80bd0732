// The SSH address an operator types, "[username@]hostname[:port]": any text
// parses or fails with an error; what parses has a host, a port in range
// and no control character, and the flag that takes such an address
// agrees with the parser.

#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "rigkit/system/ssh_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using rigkit::fuzz::Check;
  const auto text = rigkit::fuzz::AsText(data, size);
  auto address = rigkit::system::ParseSSHArgs(text);
  rigkit::system::SSHAddressFlag flag;
  auto st = flag.Set(text);
  Check(address.has_value() == st.has_value(), "the flag and the parser disagree");
  (void)rigkit::system::CheckPlainName("host", text);
  if (!address) return 0;
  Check(!address->Host.empty(), "an address without a host parsed");
  Check(address->Port >= 0 && address->Port <= 65535, "a port out of range parsed");
  for (unsigned char c : address->Host + address->Username) Check(c >= 0x20 && c != 0x7f, "a control character passed");
  Check(address->Username.find(':') == std::string::npos, "a password stayed in the user name");
  Check(flag.SSHHost() == address->Host && flag.Username() == address->Username && flag.Port() == address->Port,
        "the flag holds another address");
  (void)flag.String();
  return 0;
}
