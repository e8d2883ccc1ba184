/*
 * Fills a table of libcurl function pointers from a shared library opened at run time and hands
 * callers one process-wide copy. The opener only resolves symbols; the accessor adds the global
 * initialisation and caches the outcome, failure included.
 */
#include "net/curl_library.h"

#include "base/runtime_library.h"

namespace jx {

Result<CurlLibrary> open_curl_library(const char* file) {
  RuntimeLibrary library(file);
  CurlLibrary lib;
  library.resolve(lib.global_init, "curl_global_init");
  library.resolve(lib.easy_init, "curl_easy_init");
  library.resolve(lib.easy_setopt, "curl_easy_setopt");
  library.resolve(lib.easy_perform, "curl_easy_perform");
  library.resolve(lib.easy_getinfo, "curl_easy_getinfo");
  library.resolve(lib.easy_cleanup, "curl_easy_cleanup");
  library.resolve(lib.easy_strerror, "curl_easy_strerror");
  library.resolve(lib.slist_append, "curl_slist_append");
  library.resolve(lib.slist_free_all, "curl_slist_free_all");
  library.resolve(lib.url, "curl_url");
  library.resolve(lib.url_cleanup, "curl_url_cleanup");
  library.resolve(lib.url_set, "curl_url_set");
  library.resolve(lib.url_get, "curl_url_get");
  library.resolve(lib.url_strerror, "curl_url_strerror");
  library.resolve(lib.free, "curl_free");
  // The resolve calls are not checked one by one: a file that did not open or a missing symbol
  // surfaces here, before the table is returned.
  JX_TRY(library.keep("无法加载 libcurl："));
  return lib;
}

Result<const CurlLibrary*> curl_library() {
  // A function-local static: the first caller opens and initialises it, any others wait.
  static const Result<CurlLibrary> loaded = [] {
    Result<CurlLibrary> lib = open_curl_library("libcurl.so.4");
    if (lib.ok()) (void)lib->global_init(CURL_GLOBAL_DEFAULT);
    return lib;
  }();
  if (!loaded.ok()) return loaded.error();
  // Points into the static, so callers share it and must not free it.
  return &loaded.value();
}

}  // namespace jx
