/*
 * Runs blocking HTTP transfers and splits URLs into parts, both through the libcurl table loaded
 * at run time. A request builds an easy handle and header list, sets the options and performs;
 * meanwhile libcurl calls back into on_body and on_progress, which share a Transfer on the
 * caller's stack. The outcome then becomes a full, cut or incomplete response, or an Error. The
 * deleters carry the table pointer because libcurl's cleanup functions are reached only through
 * it.
 */
#include "net/http_client.h"

#include <memory>

#include "net/curl_library.h"

namespace jx {
namespace {

struct EasyDeleter {
  const CurlLibrary* lib;
  void operator()(CURL* handle) const { lib->easy_cleanup(handle); }
};
struct ListDeleter {
  const CurlLibrary* lib;
  void operator()(curl_slist* list) const { lib->slist_free_all(list); }
};
struct UrlDeleter {
  const CurlLibrary* lib;
  void operator()(CURLU* url) const { lib->url_cleanup(url); }
};

struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse response;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  std::string& body = transfer->response.body;
  // The body never grows past the limit, so this cannot wrap. With a limit of 10 and 8 bytes held,
  // room is 2: a 5-byte chunk adds 2 and ends the transfer, while a 2-byte chunk fits and it goes
  // on.
  const size_t room = transfer->request->body_limit - body.size();
  if (bytes > room) {
    body.append(data, room);
    transfer->response.body_over_limit = true;
    return CURL_WRITEFUNC_ERROR;
  }
  body.append(data, bytes);
  return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  for (const StopFlag& stop : transfer->request->stops) {
    // A non-zero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, which curl_error maps
    // to kClosed. Empty flags are skipped.
    if (stop && stop->load()) return 1;
  }
  return 0;
}

bool stopped(const HttpRequest& request) {
  for (const StopFlag& stop : request.stops) {
    if (stop && stop->load()) return true;
  }
  return false;
}

Error curl_error(const CurlLibrary& lib, CURLcode code, const char* detail) {
  ErrorKind kind = ErrorKind::kOther;
  if (code == CURLE_OPERATION_TIMEDOUT) kind = ErrorKind::kTimedOut;
  if (code == CURLE_ABORTED_BY_CALLBACK) kind = ErrorKind::kClosed;
  std::string text = detail != nullptr && detail[0] != '\0' ? detail : lib.easy_strerror(code);
  return Error(std::move(text), kind);
}

}  // namespace

void apply_https_settings(const HttpsSettings& settings, HttpRequest& request) {
  request.ca_file = settings.ca_file;
  request.time_limit_ms = settings.time_limit_ms;
}

Result<HttpResponse> http_request(const HttpRequest& request) {
  JX_ASSIGN_OR_RETURN(const CurlLibrary* loaded, curl_library());
  const CurlLibrary& lib = *loaded;
  // Uses the code of a mid-transfer abort, so callers see kClosed whenever the flag was raised.
  if (stopped(request)) return curl_error(lib, CURLE_ABORTED_BY_CALLBACK, nullptr);
  std::unique_ptr<CURL, EasyDeleter> easy(lib.easy_init(), EasyDeleter{&lib});
  if (!easy) return curl_error(lib, CURLE_FAILED_INIT, nullptr);
  CURL* h = easy.get();

  Transfer transfer;
  transfer.request = &request;
  char error_buffer[CURL_ERROR_SIZE] = {};
  const char* scheme = request.scheme == HttpScheme::kHttps ? "https" : "http";

  std::unique_ptr<curl_slist, ListDeleter> headers(nullptr, ListDeleter{&lib});
  for (const std::string& header : request.headers) {
    // On failure `headers` still owns the earlier entries and frees them. On success a non-empty
    // list comes back with the same head, so ownership is released before the reset, which would
    // otherwise free the list it was just given.
    curl_slist* next = lib.slist_append(headers.get(), header.c_str());
    if (next == nullptr) return curl_error(lib, CURLE_OUT_OF_MEMORY, nullptr);
    (void)headers.release();
    headers.reset(next);
  }

  lib.easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  lib.easy_setopt(h, CURLOPT_URL, request.url.c_str());
  lib.easy_setopt(h, CURLOPT_PROTOCOLS_STR, scheme);
  lib.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, scheme);
  lib.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  lib.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit_ms));
  lib.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  lib.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  lib.easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_PARTIALCHAIN));
  if (!request.ca_file.empty()) {
    lib.easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
  }
  if (headers) lib.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "POST") {
    lib.easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so the body must stay unchanged until
    // easy_perform returns. The explicit size lets it contain zero bytes.
    lib.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    lib.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    lib.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  lib.easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // Without this, libcurl never calls on_progress and the stop flags would go unseen during the
  // transfer.
  lib.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  lib.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  lib.easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

  const CURLcode code = lib.easy_perform(h);
  lib.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  // A write error caused by the body limit counts as success with a cut body. Other failures are
  // errors unless the caller asked to keep the status and one arrived: a timeout after a 200 then
  // returns 200 with body_incomplete, but a timeout before any status is still kTimedOut.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.response.body_over_limit)) {
    if (!request.keep_status_on_failure || transfer.response.status == 0) return curl_error(lib, code, error_buffer);
    transfer.response.body_incomplete = true;
  }
  char* primary_ip = nullptr;
  if (lib.easy_getinfo(h, CURLINFO_PRIMARY_IP, &primary_ip) == CURLE_OK && primary_ip != nullptr) {
    // The text belongs to the handle, so it is copied before `easy` is cleaned up.
    transfer.response.primary_ip = primary_ip;
  }
  return std::move(transfer.response);
}

Result<UrlParts> parse_url(std::string_view text) {
  JX_ASSIGN_OR_RETURN(const CurlLibrary* loaded, curl_library());
  const CurlLibrary& lib = *loaded;
  std::unique_ptr<CURLU, UrlDeleter> url(lib.url(), UrlDeleter{&lib});
  if (!url) return Error(std::string(lib.url_strerror(CURLUE_OUT_OF_MEMORY)));
  // A string_view need not end in a zero byte, which url_set requires.
  const std::string copy(text);
  const CURLUcode set = lib.url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (set != CURLUE_OK) return Error(std::string(lib.url_strerror(set)), ErrorKind::kInvalidInput);
  UrlParts parts;
  // Copies one part out of libcurl's allocation, then frees that. An absent part leaves `out`
  // empty and its flag false.
  auto part = [&lib, &url](CURLUPart which, std::string& out, bool* present) {
    char* value = nullptr;
    const CURLUcode got = lib.url_get(url.get(), which, &value, 0);
    if (got == CURLUE_OK && value != nullptr) {
      out = value;
      if (present != nullptr) *present = true;
    }
    lib.free(value);
  };
  part(CURLUPART_SCHEME, parts.scheme, nullptr);
  part(CURLUPART_HOST, parts.host, nullptr);
  part(CURLUPART_USER, parts.user, &parts.has_user);
  part(CURLUPART_PASSWORD, parts.password, &parts.has_password);
  part(CURLUPART_FRAGMENT, parts.fragment, &parts.has_fragment);
  return parts;
}

}  // namespace jx
