/*
 * Turns dlopen and dlsym failures into errors that name the library.
 */
#include "util/shared_library.h"

#include <dlfcn.h>

namespace rigkit::util {

Result<void*> OpenSharedLibrary(const char* soname) {
  // RTLD_NOW binds all undefined symbols here, so a missing one fails the load, not a later call.
  void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return Fail(Errorf("failed to load {}: {}", soname, ::dlerror()));
  return lib;
}

Status ResolveSymbol(void* lib, const char* soname, const char* symbol, void** out) {
  *out = ::dlsym(lib, symbol);
  if (*out == nullptr) return Fail(Errorf("failed to load {}: no {}", soname, symbol));
  return {};
}

}  // namespace rigkit::util
