#include "platform/http/internal/curl_library.h"

#include <dlfcn.h>

#include <string>

namespace platform::http::internal {
namespace {

// Resolves `name` into `fn`; false (dlerror() then tells why) when the library lacks it.
template <typename Fn>
bool resolve(void* handle, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(dlsym(handle, name));
  return fn != nullptr;
}

Error loadError() {
  const char* why = dlerror();
  return Error(std::string("load libcurl: ") + (why != nullptr ? why : "unknown error"));
}

}  // namespace

Result<CurlLibrary> LoadCurl(const char* soname) {
  // Lazy binding, as the loader binds a library linked in at start: resolving every symbol of
  // libcurl's thirty-odd dependencies up front would cost the request a few milliseconds.
  void* handle = dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) return Fail(loadError());
  CurlLibrary lib;
  bool ok = resolve(handle, "curl_global_init", lib.global_init) &&
            resolve(handle, "curl_easy_init", lib.easy_init) &&
            resolve(handle, "curl_easy_setopt", lib.easy_setopt) &&
            resolve(handle, "curl_easy_perform", lib.easy_perform) &&
            resolve(handle, "curl_easy_getinfo", lib.easy_getinfo) &&
            resolve(handle, "curl_easy_cleanup", lib.easy_cleanup) &&
            resolve(handle, "curl_easy_strerror", lib.easy_strerror) &&
            resolve(handle, "curl_slist_append", lib.slist_append) &&
            resolve(handle, "curl_slist_free_all", lib.slist_free_all) &&
            resolve(handle, "curl_version_info", lib.version_info);
  if (!ok) {
    Error error = loadError();
    dlclose(handle);
    return Fail(std::move(error));
  }
  return lib;
}

const Result<CurlLibrary>& SharedCurl() {
  // Initialised once, by the first caller, while any others wait.
  static const Result<CurlLibrary> shared = [] {
    Result<CurlLibrary> lib = LoadCurl(kCurlSoname);
    if (lib) lib->global_init(CURL_GLOBAL_DEFAULT);
    return lib;
  }();
  return shared;
}

}  // namespace platform::http::internal
