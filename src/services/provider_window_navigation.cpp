// The provider window's navigation rule and its own error page: the parts of its policy that
// read addresses with GLib's URI parser. They live in the provider-window program's library
// (which has GLib through WebKitGTK), so that the program itself, which only names the windows,
// does not load GLib.

#include <glib.h>

#include <memory>

#include "base/text.h"
#include "services/provider_assets.h"
#include "services/provider_window_policy.h"

namespace jx {
namespace {

constexpr std::string_view kCrossDeskPage = "/providers/crossdesk/index.html";
constexpr std::string_view kViewerAddress = "chenglan://assets/viewer";

struct ParsedAddress {
  std::string scheme;  // lower case
  std::string host;    // lower case
  int port = -1;       // -1: the scheme's default
  bool has_credentials = false;
  std::string path;    // as written (percent-encoding kept)
};

std::optional<ParsedAddress> parse_address(std::string_view address) {
  // The GLib parser needs a terminated string, which a string_view does not promise.
  const std::string text(address);
  std::unique_ptr<GUri, decltype(&g_uri_unref)> uri(
      g_uri_parse(text.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_HAS_PASSWORD), nullptr),
      g_uri_unref);
  if (!uri) return std::nullopt;
  ParsedAddress parsed;
  auto lower = [](const char* s) {
    // GLib returns null for a missing host; it becomes an empty string, which
    // provider_navigation_allowed refuses.
    std::string out = s ? s : "";
    for (char& c : out) c = static_cast<char>(g_ascii_tolower(c));
    return out;
  };
  parsed.scheme = lower(g_uri_get_scheme(uri.get()));
  parsed.host = lower(g_uri_get_host(uri.get()));
  parsed.port = g_uri_get_port(uri.get());
  const char* user = g_uri_get_user(uri.get());
  const char* password = g_uri_get_password(uri.get());
  parsed.has_credentials = (user != nullptr && user[0] != '\0') || (password != nullptr && password[0] != '\0');
  parsed.path = g_uri_get_path(uri.get());
  return parsed;
}

bool is_asset_origin(const ParsedAddress& a) {
  return a.scheme == kProviderAssetScheme && a.host == kProviderAssetHost && a.port == -1;
}

std::string https_origin(const ParsedAddress& a) {
  const std::string host = a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
  return "https://" + host + ":" + std::to_string(a.port == -1 ? 443 : a.port);
}

}  // namespace

NavigationVerdict provider_navigation_allowed(ProviderNavigation& state, std::string_view address) {
  if (state.id == ProviderWindowId::kCrossDesk && address == kViewerAddress) return NavigationVerdict::kRefuseAndClose;
  const std::optional<ParsedAddress> parsed = parse_address(address);
  if (!parsed || parsed->has_credentials || parsed->host.empty()) return NavigationVerdict::kRefuse;
  const bool asset = is_asset_origin(*parsed);
  if (!asset && parsed->scheme != "https") return NavigationVerdict::kRefuse;
  // Once an origin is recorded the asset pages are closed too, the nodes page included. Only
  // provider_load_failed can open them again.
  if (state.recorded_origin) {
    return !asset && https_origin(*parsed) == *state.recorded_origin ? NavigationVerdict::kAllow
                                                                     : NavigationVerdict::kRefuse;
  }
  if (asset) {
    const bool allowed = parsed->path == kProviderNodesPage ||
                         (state.id == ProviderWindowId::kCrossDesk && parsed->path == kCrossDeskPage);
    return allowed ? NavigationVerdict::kAllow : NavigationVerdict::kRefuse;
  }
  if (state.id != ProviderWindowId::kOsmium) return NavigationVerdict::kRefuse;
  // Recorded when the navigation is allowed, before anything has loaded, so a following navigation
  // to another host is already refused. If the load fails, provider_load_failed takes the record
  // back.
  state.recorded_origin = https_origin(*parsed);
  return NavigationVerdict::kAllow;
}

void provider_page_committed(ProviderNavigation& state, std::string_view address) {
  if (!state.recorded_origin) return;
  const std::optional<ParsedAddress> parsed = parse_address(address);
  // origin_reached is only ever raised here; a commit of another address, such as an asset page,
  // leaves it as it was.
  if (parsed && parsed->scheme == "https" && https_origin(*parsed) == *state.recorded_origin) state.origin_reached = true;
}

void provider_load_failed(ProviderNavigation& state) {
  // After a page of the origin has been shown, a later failure keeps the window bound to that
  // origin; before that, the failed address was only an attempt.
  if (!state.origin_reached) state.recorded_origin.reset();
}

namespace {

// Escapes both kinds of quote as well, so the result fits in text and in quoted attributes. Each
// character is handled once: "a&b<c" becomes "a&amp;b&lt;c". Bytes of multi-byte UTF-8 characters
// pass through unchanged, as the five escaped ones are all ASCII.
std::string html_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string provider_unreachable_page(ProviderWindowId id, std::string_view address, std::string_view detail,
                                      bool nodes_page_open) {
  const std::optional<ParsedAddress> parsed = parse_address(address);
  // An address without a readable host is shown whole in the heading.
  std::string site = parsed && !parsed->host.empty() ? parsed->host : std::string(address);
  if (parsed && parsed->port != -1) site += ":" + std::to_string(parsed->port);
  // The link to the nodes page is a navigation like others and is refused while an origin is
  // recorded; for that case the second form goes back through the page history instead.
  const std::string back =
      nodes_page_open
          ? "<a class=\"button\" id=\"back\" href=\"" + html_escaped(provider_start_address(id)) + "\">" +
                std::string(kProviderBackToNodes) + "</a>"
          : "<a class=\"button\" id=\"back\" href=\"#\" onclick=\"history.back(); return false;\">" +
                std::string(kProviderBack) + "</a>";
  return "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>" +
         std::string(kProviderUnreachableTitle) +
         "</title><style>body{font-family:sans-serif;background:#f5f6f8;color:#1f2329;margin:0;display:flex;"
         "align-items:center;justify-content:center;height:100vh}main{background:#fff;border:1px solid #e4e7ec;"
         "border-radius:10px;padding:28px 32px;max-width:520px}h1{font-size:18px;margin:0 0 12px}"
         "p{font-size:14px;line-height:1.6;margin:0 0 12px}.detail{font-size:12px;color:#8a919f;word-break:break-all}"
         ".button{display:inline-block;margin-right:10px;padding:7px 16px;border-radius:6px;font-size:14px;"
         "text-decoration:none;border:1px solid #d0d5dd;color:#1f2329}#retry{background:#3370ff;border-color:#3370ff;"
         "color:#fff}</style></head><body><main><h1 id=\"heading\">" +
         html_escaped(format_text(kProviderUnreachableHeading, {site})) + "</h1><p>" +
         std::string(kProviderUnreachableAdvice) + "</p><p class=\"detail\">" + html_escaped(address) +
         (detail.empty() ? std::string() : "<br>" + html_escaped(detail)) + "</p><a class=\"button\" id=\"retry\" href=\"" +
         html_escaped(address) + "\">" + std::string(kProviderRetry) + "</a>" + back + "</main></body></html>";
}

}  // namespace jx
