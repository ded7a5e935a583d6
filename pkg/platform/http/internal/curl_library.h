// libcurl as the HTTP client reaches it: opened with dlopen by the first request of a process
// rather than by the loader at every start, its easy-interface functions resolved by name.
// A run that never makes a request never maps libcurl or the libraries it pulls in.
#pragma once

#include <curl/curl.h>

#include "platform/base/error.h"
#include "platform/http/http_client.h"

namespace platform::http::internal {

// The library the client opens.
inline constexpr char kCurlSoname[] = "libcurl.so.4";

// The functions of libcurl that the client calls. All non-null in a loaded library.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_version_info) version_info = nullptr;
};

// Opens `soname` and resolves every function of CurlLibrary; a library so opened stays loaded
// until the process ends. Calls no function of it. When the library cannot be opened or lacks
// one of the functions, fails with "load libcurl: <dlerror text>" and leaves it closed.
Result<CurlLibrary> LoadCurl(const char* soname);

// The process's libcurl: on the first call, loads kCurlSoname and runs curl_global_init with
// CURL_GLOBAL_DEFAULT; every later call returns that same result, a failure included.
// Thread-safe.
const Result<CurlLibrary>& SharedCurl();

// Do over the given library; when it failed to load, fails with `Get "URL": <its error>` and
// sends nothing.
Result<Response> DoWith(const Result<CurlLibrary>& curl, const Request& request);

}  // namespace platform::http::internal
