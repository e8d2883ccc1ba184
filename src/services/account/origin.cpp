/*
 * Reduces an address to a canonical origin string with libcurl's URL parser, so that different
 * spellings of one gateway lead to the same text and the same credential target. Both public
 * functions go through parse, which only records what the URL contains; the rules are applied
 * afterwards. normalize_gateway_origin turns extras into an error, while url_origin returns the
 * path and reports extras through a flag.
 */
#include "services/account/origin.h"

#include <arpa/inet.h>
#include <locale.h>

#include <cstring>
#include <memory>

#include "base/text.h"
#include "net/curl_library.h"

namespace jx {
namespace {

// Carries the library table because libcurl's cleanup function is reached only through a pointer
// in it.
struct UrlDeleter {
  const CurlLibrary* lib;
  void operator()(CURLU* url) const { lib->url_cleanup(url); }
};

// libcurl allocates the returned string, so it is copied and handed back to libcurl's own free. An
// absent part gives nullopt, which parse uses as its test for presence.
std::optional<std::string> get_part(const CurlLibrary& lib, CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* value = nullptr;
  const CURLUcode got = lib.url_get(url, part, &value, flags);
  if (got != CURLUE_OK || value == nullptr) {
    lib.free(value);
    return std::nullopt;
  }
  std::string out(value);
  lib.free(value);
  return out;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (reinterpret_cast<const unsigned char*>(&v4.s_addr))[0] == 127;
  }
  // libcurl gives IPv6 hosts in brackets, which inet_pton does not accept. Comparing the binary
  // form makes the spelling of ::1 irrelevant.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner = host.substr(1, host.size() - 2);
    in6_addr v6{};
    return inet_pton(AF_INET6, inner.c_str(), &v6) == 1 && std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  }
  return false;
}

struct ParsedUrl {
  std::string scheme;
  std::string host;  // ASCII, lower case
  std::string port;  // empty when it is the scheme's default
  std::string path;
  bool has_user_info = false;
  bool has_query = false;
  bool has_fragment = false;
  bool host_ok = true;  // the ASCII form of the host could be made
};

// libcurl converts an internationalised host from the locale's character set: the text is
// UTF-8 whatever the process locale, so the conversion runs under a UTF-8 locale of this thread.
class Utf8ThreadLocale {
 public:
  Utf8ThreadLocale() : locale_(newlocale(LC_ALL_MASK, "C.UTF-8", nullptr)) {
    // If the locale cannot be created, the thread keeps its own and the destructor has nothing to
    // undo.
    if (locale_ != nullptr) previous_ = uselocale(locale_);
  }
  ~Utf8ThreadLocale() {
    if (locale_ == nullptr) return;
    // The earlier locale is put back first, because a locale still in use by the thread must not
    // be freed.
    uselocale(previous_);
    freelocale(locale_);
  }
  Utf8ThreadLocale(const Utf8ThreadLocale&) = delete;
  Utf8ThreadLocale& operator=(const Utf8ThreadLocale&) = delete;

 private:
  locale_t locale_ = nullptr;
  locale_t previous_ = nullptr;
};

std::optional<ParsedUrl> parse(const CurlLibrary& lib, std::string_view text) {
  Utf8ThreadLocale utf8;
  std::unique_ptr<CURLU, UrlDeleter> url(lib.url(), UrlDeleter{&lib});
  if (!url) return std::nullopt;
  const std::string copy(text);
  if (copy.empty() || lib.url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  ParsedUrl out;
  out.scheme = get_part(lib, url.get(), CURLUPART_SCHEME).value_or("");
  std::optional<std::string> host = get_part(lib, url.get(), CURLUPART_HOST, CURLU_PUNYCODE);
  if (!host) {
    out.host_ok = false;
  } else {
    for (char& c : *host) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out.host = *host;
  }
  out.port = get_part(lib, url.get(), CURLUPART_PORT).value_or("");
  if ((out.scheme == "https" && out.port == "443") || (out.scheme == "http" && out.port == "80")) out.port.clear();
  out.path = get_part(lib, url.get(), CURLUPART_PATH).value_or("");
  std::optional<std::string> user = get_part(lib, url.get(), CURLUPART_USER);
  out.has_user_info = (user && !user->empty()) || get_part(lib, url.get(), CURLUPART_PASSWORD).has_value() ||
                      get_part(lib, url.get(), CURLUPART_OPTIONS).has_value();
  // curl drops an empty query or fragment: the text itself is checked as well.
  out.has_query = get_part(lib, url.get(), CURLUPART_QUERY).has_value() || text.find('?') != std::string_view::npos;
  out.has_fragment =
      get_part(lib, url.get(), CURLUPART_FRAGMENT).has_value() || text.find('#') != std::string_view::npos;
  // origin_text has no place for a zone id, so an address carrying one is treated as a host that
  // cannot be expressed.
  if (get_part(lib, url.get(), CURLUPART_ZONEID).has_value()) out.host_ok = false;
  return out;
}

std::string origin_text(const ParsedUrl& url) {
  std::string out = url.scheme + "://" + url.host;
  if (!url.port.empty()) out += ":" + url.port;
  return out;
}

}  // namespace

Result<GatewayOrigin> normalize_gateway_origin(std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  JX_ASSIGN_OR_RETURN(const CurlLibrary* lib, curl_library());
  std::optional<ParsedUrl> url = parse(*lib, trimmed);
  if (!url) return Error(kOriginNotAbsolute, ErrorKind::kInvalidInput);
  const bool https = url->scheme == "https";
  const bool allowed_scheme = https || (url->scheme == "http" && url->host_ok && is_loopback_host(url->host));
  if (!allowed_scheme || !url->host_ok || url->host.empty() || url->path != "/" || url->has_user_info ||
      url->has_query || url->has_fragment) {
    return Error(kOriginNotAllowed, ErrorKind::kInvalidInput);
  }
  GatewayOrigin out;
  out.origin = origin_text(*url);
  out.credential_target = std::string(kCredentialTargetPrefix) + out.origin;
  out.https = https;
  return out;
}

Result<UrlOrigin> url_origin(std::string_view text) {
  JX_ASSIGN_OR_RETURN(const CurlLibrary* lib, curl_library());
  std::optional<ParsedUrl> url = parse(*lib, text);
  if (!url) return Error("not an absolute URL", ErrorKind::kInvalidInput);
  UrlOrigin out;
  out.origin = url->host_ok ? origin_text(*url) : std::string();
  out.path = url->path;
  out.clean = url->host_ok && !url->has_user_info && !url->has_query && !url->has_fragment;
  return out;
}

}  // namespace jx
