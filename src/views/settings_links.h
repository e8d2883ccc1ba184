#pragma once
// The maker's outside addresses, in one place: the update page (plain HTTP on port 81 of the
// update server, a page only: nothing is downloaded from it), the web site on the same server,
// the source repository page and the video-site page. Placeholders until the maker names its
// hosts.

#include <string>
#include <string_view>

#include "views/chrome.h"

namespace jx {

inline constexpr std::string_view kUpdateServerHost = "update.chenglan-remote.example";
inline constexpr std::string_view kWebsiteUrl = "http://update.chenglan-remote.example:81/";
inline constexpr std::string_view kRepositoryUrl = "https://github.com/chenglan-remote/chenglan-remote";
inline constexpr std::string_view kVideoSiteUrl = "https://space.bilibili.com/chenglan-remote";

// "http://{host}:81/?installed={version}#updates".
inline std::string update_page_url() {
  return "http://" + std::string(kUpdateServerHost) + ":81/?installed=" + std::string(kProgramVersion) + "#updates";
}


}  // namespace jx
