#pragma once
// libcurl, opened the first time the program makes a request or reads a URL: the library and
// the ones it brings (TLS, Kerberos, LDAP, SSH...) stay out of processes that never use it. Code
// compiles against <curl/curl.h> for its types and constants and calls through this table.

#include <curl/curl.h>

#include "base/result.h"

namespace jx {

struct CurlLibrary {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;  // variadic: pass long, pointer or curl_off_t
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;
  decltype(&::curl_free) free = nullptr;
};

// The process's libcurl ("libcurl.so.4"), opened and globally initialised by the first call;
// later calls return the same table, or the same error when it could not be opened. Any thread.
Result<const CurlLibrary*> curl_library();

// Opens `file` and resolves every function of the table; the error names the file or the
// missing function. Does not initialise the library.
Result<CurlLibrary> open_curl_library(const char* file);

}  // namespace jx
