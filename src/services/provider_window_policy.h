#pragma once
// What the provider window allows, independent of the window itself: the provider ids, the
// window's title, where its web profile lives, and which top-level navigations it lets through.
// No state beyond the navigation record the caller holds; any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace jx {

enum class ProviderWindowId { kOsmium, kCrossDesk };

inline constexpr std::string_view kProviderWindowOption = "--provider-window";
inline constexpr std::string_view kNoUserDataFolder = "缺少本机用户目录";
// The failure of the window or web view; {} is the underlying error's text.
inline constexpr std::string_view kProviderWindowFailed = "无法打开控制窗口。请确认已安装 Microsoft Edge WebView2 Runtime。\n{}";

// Exactly "osmium" or "crossdesk", byte for byte.
std::optional<ProviderWindowId> parse_provider_window_id(std::string_view text);
inline bool is_provider_window_id(std::string_view text) { return parse_provider_window_id(text).has_value(); }
std::string_view provider_window_id_text(ProviderWindowId id);
// "Osmium" or "CrossDesk".
std::string_view provider_display_name(ProviderWindowId id);
// "澄岚远程 · Osmium" or "澄岚远程 · CrossDesk".
std::string provider_window_title(ProviderWindowId id);
// The nodes page's path on the asset origin.
inline constexpr std::string_view kProviderNodesPage = "/providers/nodes/index.html";
// The first page: the nodes page with the id as its fragment.
std::string provider_start_address(ProviderWindowId id);

// <base>/ChenglanRemote/ProviderProfiles/<id>, where the base is the one the data directory
// uses (LOCALAPPDATA, else XDG_DATA_HOME, else HOME/.local/share; absolute paths only). Without
// any of them: kNoUserDataFolder. Does not touch the disk.
Result<std::filesystem::path> provider_profile_dir(ProviderWindowId id);

enum class NavigationVerdict { kAllow, kRefuse, kRefuseAndClose };

// The navigation record of one web view.
struct ProviderNavigation {
  ProviderWindowId id;
  // The one outside https origin an Osmium window has moved to ("https://host:port"); set once.
  std::optional<std::string> recorded_origin;
  // A page of the recorded origin has been shown (its load committed).
  bool origin_reached = false;
};

// The navigation rule and the error page below read addresses with GLib: they are part of the
// provider window's library (jx_provider_window), not of the services library.

// The policy for every navigation of the window's web view, the first one included. Outside
// origins must be https without user name or password; the asset origin "chenglan://assets"
// allows only the nodes page (and for CrossDesk its client's entry page) until an Osmium window
// has moved to an outside origin, which it records here; from then on only that origin is
// allowed. A CrossDesk window asked for exactly "chenglan://assets/viewer" is to close.
NavigationVerdict provider_navigation_allowed(ProviderNavigation& state, std::string_view address);

// A page at `address` was committed (is being shown): a page of the recorded origin marks it
// reached.
void provider_page_committed(ProviderNavigation& state, std::string_view address);
// The top-level load of an outside page failed. When no page of the recorded origin was ever
// shown, the window never moved there: the record is dropped, so the nodes page (and another
// deployment) are open again.
void provider_load_failed(ProviderNavigation& state);

inline constexpr std::string_view kProviderUnreachableTitle = "无法打开此服务";
// {} is the site's host (and port).
inline constexpr std::string_view kProviderUnreachableHeading = "无法连接到 {}";
inline constexpr std::string_view kProviderUnreachableAdvice = "请检查网络连接和服务地址是否正确，然后重试。";
inline constexpr std::string_view kProviderRetry = "重试";
inline constexpr std::string_view kProviderBackToNodes = "返回节点列表";
inline constexpr std::string_view kProviderBack = "返回上一页";

// The page the window shows in place of the web view's own error page when `address` cannot be
// reached: the program's words, the technical `detail` in small print, a "重试" link to the
// address and a way back: the nodes page when `nodes_page_open`, else the previous page. Every
// outside text is escaped.
std::string provider_unreachable_page(ProviderWindowId id, std::string_view address, std::string_view detail,
                                      bool nodes_page_open);

}  // namespace jx
