// Libraries that few commands need are opened on first use, so that every
// other program start is spared mapping and relocating them.
#pragma once

#include "util/error.h"

namespace rigkit::util {

// Opens a shared library for the life of the process.
[[nodiscard]] Result<void*> OpenSharedLibrary(const char* soname);

// Looks up one function of a library opened above; fails naming both.
[[nodiscard]] Status ResolveSymbol(void* lib, const char* soname, const char* symbol, void** out);

template <class Fn>
[[nodiscard]] Status ResolveFunction(void* lib, const char* soname, const char* symbol, Fn*& out) {
  void* p = nullptr;
  if (auto st = ResolveSymbol(lib, soname, symbol, &p); !st) return st;
  out = reinterpret_cast<Fn*>(p);
  return {};
}

}  // namespace rigkit::util
