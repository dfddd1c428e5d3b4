// libcurl loaded on first use. The definitions below stand in for the
// library's own functions under the same names, so the transport is written
// against libcurl's interface as usual; they are hidden, so the program
// never offers them to the loaded library in place of its own.
#include "platform/linux/curl_library.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#define MV_CURL_STUB __attribute__((visibility("hidden")))

namespace mv::http {
namespace {

struct CurlApi {
  bool loaded = false;
  std::string error;
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&(::curl_easy_setopt)) easy_setopt = nullptr;
  decltype(&(::curl_easy_getinfo)) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

template <typename F>
bool Bind(void* library, const char* name, F& function, std::string& missing) {
  function = reinterpret_cast<F>(dlsym(library, name));
  if (!function && missing.empty()) missing = name;
  return function != nullptr;
}

CurlApi Load() {
  CurlApi api;
  const std::string name = CurlLibraryName();
  // The library stays for the rest of the process: OpenSSL pins itself
  // anyway, and a later request would only load it again.
  void* library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = dlerror();
    api.error = "cannot load " + name + ": " + (why ? why : "unknown error");
  } else {
    std::string missing;
    Bind(library, "curl_global_init", api.global_init, missing);
    Bind(library, "curl_easy_init", api.easy_init, missing);
    Bind(library, "curl_easy_cleanup", api.easy_cleanup, missing);
    Bind(library, "curl_easy_setopt", api.easy_setopt, missing);
    Bind(library, "curl_easy_getinfo", api.easy_getinfo, missing);
    Bind(library, "curl_easy_strerror", api.easy_strerror, missing);
    Bind(library, "curl_multi_init", api.multi_init, missing);
    Bind(library, "curl_multi_cleanup", api.multi_cleanup, missing);
    Bind(library, "curl_multi_add_handle", api.multi_add_handle, missing);
    Bind(library, "curl_multi_remove_handle", api.multi_remove_handle, missing);
    Bind(library, "curl_multi_perform", api.multi_perform, missing);
    Bind(library, "curl_multi_poll", api.multi_poll, missing);
    Bind(library, "curl_multi_wakeup", api.multi_wakeup, missing);
    Bind(library, "curl_multi_info_read", api.multi_info_read, missing);
    Bind(library, "curl_slist_append", api.slist_append, missing);
    Bind(library, "curl_slist_free_all", api.slist_free_all, missing);
    api.loaded = missing.empty();
    if (!api.loaded) api.error = name + " lacks " + missing + " (libcurl 7.68 or later is needed)";
  }
  if (!api.loaded) std::fprintf(stderr, "HTTP requests fail: %s\n", api.error.c_str());
  return api;
}

const CurlApi& Api() {
  static const CurlApi api = Load();
  return api;
}

}  // namespace

std::string CurlLibraryName() {
  const char* name = std::getenv("MV_CURL_LIBRARY");
  return name && *name ? name : "libcurl.so.4";
}

bool LoadCurlLibrary() { return Api().loaded; }
std::string CurlLoadError() { return Api().error; }

}  // namespace mv::http

using mv::http::Api;

MV_CURL_STUB CURLcode curl_global_init(long flags) {
  return Api().loaded ? Api().global_init(flags) : CURLE_FAILED_INIT;
}

MV_CURL_STUB CURL* curl_easy_init() { return Api().loaded ? Api().easy_init() : nullptr; }

MV_CURL_STUB void curl_easy_cleanup(CURL* curl) {
  if (Api().loaded) Api().easy_cleanup(curl);
}

// The two variadic functions keep libcurl's own signatures, whose last named
// parameter is an enumeration; its promotion is harmless on every ABI libcurl
// supports (libcurl reads its arguments the same way).
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// The one argument after the option is passed on with the type the option's
// number announces.
MV_CURL_STUB CURLcode(curl_easy_setopt)(CURL* curl, CURLoption option, ...) {
  if (!Api().loaded) return CURLE_FAILED_INIT;
  const auto set = Api().easy_setopt;
  std::va_list args;
  va_start(args, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = set(curl, option, va_arg(args, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    result = set(curl, option, va_arg(args, curl_off_t));
  } else {
    // Object, function and blob pointers all travel as a pointer.
    result = set(curl, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

// Every piece of information is written through a pointer.
MV_CURL_STUB CURLcode(curl_easy_getinfo)(CURL* curl, CURLINFO info, ...) {
  if (!Api().loaded) return CURLE_FAILED_INIT;
  std::va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return Api().easy_getinfo(curl, info, out);
}

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

MV_CURL_STUB const char* curl_easy_strerror(CURLcode code) {
  return Api().loaded ? Api().easy_strerror(code) : "libcurl is not loaded";
}

MV_CURL_STUB CURLM* curl_multi_init() { return Api().loaded ? Api().multi_init() : nullptr; }

MV_CURL_STUB CURLMcode curl_multi_cleanup(CURLM* multi) {
  return Api().loaded ? Api().multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

MV_CURL_STUB CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
  return Api().loaded ? Api().multi_add_handle(multi, curl) : CURLM_BAD_HANDLE;
}

MV_CURL_STUB CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
  return Api().loaded ? Api().multi_remove_handle(multi, curl) : CURLM_BAD_HANDLE;
}

MV_CURL_STUB CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return Api().loaded ? Api().multi_perform(multi, running) : CURLM_BAD_HANDLE;
}

MV_CURL_STUB CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned extraCount, int timeoutMs,
                                       int* ready) {
  return Api().loaded ? Api().multi_poll(multi, extra, extraCount, timeoutMs, ready) : CURLM_BAD_HANDLE;
}

MV_CURL_STUB CURLMcode curl_multi_wakeup(CURLM* multi) {
  return Api().loaded ? Api().multi_wakeup(multi) : CURLM_BAD_HANDLE;
}

MV_CURL_STUB CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  if (left) *left = 0;
  return Api().loaded ? Api().multi_info_read(multi, left) : nullptr;
}

MV_CURL_STUB curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return Api().loaded ? Api().slist_append(list, text) : nullptr;
}

MV_CURL_STUB void curl_slist_free_all(curl_slist* list) {
  if (Api().loaded) Api().slist_free_all(list);
}
