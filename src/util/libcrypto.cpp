/*
 * Opens libcrypto.so.3 at run time and fills one process-wide table of its functions; the first
 * name that fails to resolve makes the whole load fail.
 */
#include "util/libcrypto.h"

#include <memory>

#include "util/shared_library.h"

namespace rigkit::util {
namespace {

constexpr const char* kLibrary = "libcrypto.so.3";

Result<const LibCrypto*> load() {
  auto lib = OpenSharedLibrary(kLibrary);
  if (!lib) return Fail(lib.error());
  auto api = std::make_unique<LibCrypto>();
#define RIGKIT_LIBCRYPTO_LOAD(name) \
  if (auto st = ResolveFunction(*lib, kLibrary, #name, api->name); !st) return Fail(st.error());
  RIGKIT_LIBCRYPTO_FUNCTIONS(RIGKIT_LIBCRYPTO_LOAD)
#undef RIGKIT_LIBCRYPTO_LOAD
  return api.release();  // kept for the life of the process, like the library
}

}  // namespace

Result<const LibCrypto*> Crypto() {
  // A function-local static is initialised once, even when several threads race for the first
  // call.
  static const Result<const LibCrypto*> loaded = load();
  return loaded;
}

}  // namespace rigkit::util
