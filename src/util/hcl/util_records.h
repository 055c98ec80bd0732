// HCL keys of the shared util records that the suite's files hold.
#pragma once

#include <concepts>
#include <type_traits>

#include "util/encrypt.h"

namespace rigkit::util::hcl {

// A sealed value: `cipherText = "..."`.
template <class M, class Self>
  requires std::same_as<std::remove_const_t<Self>, EncryptedBlob>
void HclMap(M& m, Self& blob) {
  m.Attr("cipherText", blob.CipherText);
}

}  // namespace rigkit::util::hcl
