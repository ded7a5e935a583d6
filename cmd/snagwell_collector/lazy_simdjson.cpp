// Loads the JSON library only when a pass first parses JSON. The library is a shared C++
// library that brings the shared C++ runtime with it, and most passes of a quiet log parse
// nothing: loading both at every start would be a large part of such a pass.
//
// Every call the program makes into the library goes through this one entry point (the rest
// of the library's interface is inline in its header), so defining it here keeps the library
// off the program's list of needed libraries; the first call opens the library and hands on
// the library's own implementation, so what is parsed and how is unchanged.
#include <dlfcn.h>
#include <simdjson.h>

#include <cstdio>
#include <cstdlib>

#ifndef SNAGWELL_SIMDJSON_SONAME
#error "SNAGWELL_SIMDJSON_SONAME must name the JSON library to load"
#endif

namespace simdjson {

internal::atomic_ptr<const implementation>& get_active_implementation() {
  using Entry = internal::atomic_ptr<const implementation>& (*)();
  static internal::atomic_ptr<const implementation>* const active = [] {
    void* library = ::dlopen(SNAGWELL_SIMDJSON_SONAME, RTLD_NOW | RTLD_LOCAL);
    void* entry = library ? ::dlsym(library, "_ZN8simdjson25get_active_implementationEv") : nullptr;
    if (entry == nullptr) {
      // As the dynamic loader reports a library it cannot load at start.
      (void)std::fprintf(stderr, "error while loading shared libraries: %s\n", ::dlerror());
      (void)std::fflush(stderr);
      std::_Exit(127);
    }
    return &reinterpret_cast<Entry>(entry)();
  }();
  return *active;
}

}  // namespace simdjson
