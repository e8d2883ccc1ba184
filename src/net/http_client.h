#pragma once
// The program's one HTTP client (libcurl): one blocking request per call, on the calling thread.
// Every call names the one scheme it may use, follows no redirect (a 3xx comes back as a
// status), keeps at most `body_limit` bytes of the body, verifies certificates against the
// configured trust without accepting a partial chain, and gives up after an overall time limit
// or as soon as one of its stop flags is raised. Proxy settings of the environment apply.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/thread.h"

namespace jx {

// Trust and patience of the program's HTTPS requests. The shipped program keeps the defaults;
// tests point `ca_file` at their own certificate authority.
struct HttpsSettings {
  std::filesystem::path ca_file;  // PEM bundle of trusted authorities; empty: the system store
  int64_t time_limit_ms = 15'000;
};

enum class HttpScheme : uint8_t { kHttp, kHttps };

struct HttpRequest {
  std::string url;
  HttpScheme scheme = HttpScheme::kHttps;  // any other scheme in `url` fails
  std::string method = "GET";              // "GET" or "POST"
  std::vector<std::string> headers;        // "Name: value"
  std::string body;                        // sent with POST
  size_t body_limit = 65'536;              // response bytes kept; one more ends the transfer
  int64_t time_limit_ms = 15'000;          // the whole request, connection included
  std::filesystem::path ca_file;           // empty: the system store
  std::vector<StopFlag> stops;             // any of them raised aborts the request
  // When an answer's status line arrived but its body could not be read to the end (the
  // connection broke, the time limit or a stop flag struck mid-body), return the response with
  // `body_incomplete` set instead of an error.
  bool keep_status_on_failure = false;
};

struct HttpResponse {
  long status = 0;
  std::string body;                // at most `body_limit` bytes
  bool body_over_limit = false;    // the server sent more than `body_limit` bytes; body is cut
  bool body_incomplete = false;    // only with `keep_status_on_failure`: the body was cut short
  std::string primary_ip;          // the IP address of the server that answered (libcurl's text)
};

// Sends `request` and waits for the whole answer. A failure to connect, resolve, verify the
// server or finish in time is an error with libcurl's text (kTimedOut for the time limit, kClosed
// for a raised stop flag); any HTTP status, 3xx included, is a response. When libcurl cannot be
// loaded, this and parse_url fail with a text that says so. Any thread.
Result<HttpResponse> http_request(const HttpRequest& request);

// The `request` fields that come from `settings`.
void apply_https_settings(const HttpsSettings& settings, HttpRequest& request);

// The parts of an absolute URL as libcurl reads it; empty when absent.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;
  std::string user;
  std::string password;
  std::string fragment;
  bool has_fragment = false;
  bool has_user = false;
  bool has_password = false;
};

// Parses `text` as an absolute URL of any scheme; the error is libcurl's text.
Result<UrlParts> parse_url(std::string_view text);

}  // namespace jx
