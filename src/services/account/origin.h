#pragma once
// The account gateway's origin: validation of the typed address and the names derived from it.
// Pure functions (libcurl's URL parser); any thread.

#include <string>
#include <string_view>

#include "base/result.h"

namespace jx {

inline constexpr std::string_view kOriginNotAbsolute = "请输入完整的账号网关地址";
inline constexpr std::string_view kOriginNotAllowed = "请输入 HTTPS 网关源地址（本机回环允许 HTTP）";
inline constexpr std::string_view kCredentialTargetPrefix = "ChenglanRemote/account/";

struct GatewayOrigin {
  std::string origin;             // "scheme://host[:port]", ASCII, lower-case host, no slash
  std::string credential_target;  // kCredentialTargetPrefix + origin
  bool https = true;
};

// Trims `text`, parses it as an absolute URL and applies the gateway rules: https, or http on
// a loopback host (localhost, 127.x.x.x, ::1); a host; the path "/" only; no user name, password,
// query or fragment ("?" and "#" are refused even when empty). An internationalised host is
// written in its ASCII (punycode) form; a default port is left out.
Result<GatewayOrigin> normalize_gateway_origin(std::string_view text);

// The origin of an absolute URL in the form `normalize_gateway_origin` gives, with the URL's
// path; an empty origin when the URL has user information, a query or a fragment.
struct UrlOrigin {
  std::string origin;
  std::string path;
  bool clean = false;  // no user name, password, query or fragment
};
// Fails (kInvalidInput) when `text` is not an absolute URL.
Result<UrlOrigin> url_origin(std::string_view text);

}  // namespace jx
