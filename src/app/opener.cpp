/*
 * Turns a web address into a run of the opener program. Both ways of opening go through `launch`,
 * which checks the address before any process starts; they differ only in whether they look at how
 * the process ends. The update page's address is built here too, but not opened.
 */
#include "app/opener.h"

#include <cctype>
#include <optional>
#include <string>

#include "base/log.h"
#include "views/settings_links.h"

namespace jx {
namespace {

// `prefix` must be lower case already: only `text` is lowered.
bool starts_with_no_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool is_web_address(std::string_view url) {
  size_t rest = 0;
  if (starts_with_no_case(url, "https://")) {
    rest = 8;
  } else if (starts_with_no_case(url, "http://")) {
    rest = 7;
  } else {
    return false;
  }
  if (rest >= url.size() || url[rest] == '/' || url[rest] == '?' || url[rest] == '#') return false;
  // Unsigned, so that the bytes of non-ASCII characters (0x80 and up) pass instead of comparing as
  // negative.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

Result<std::unique_ptr<LaunchedProcess>> SystemLinkOpener::launch(std::string_view url) {
  if (!is_web_address(url)) return Error{std::string(kLinkNotWeb)};
  LaunchSpec spec;
  spec.program = program_;
  spec.arguments = {std::string(url)};
  Result<std::unique_ptr<LaunchedProcess>> launched = launch_process(spec);
  if (!launched.ok()) log_line("打开网址失败：" + launched.error().text);
  return launched;
}

Status SystemLinkOpener::open(std::string_view url) {
  Result<std::unique_ptr<LaunchedProcess>> launched = launch(url);
  if (!launched.ok()) return launched.error();
  return Ok{};
}

Status SystemLinkOpener::open_watched(std::string_view url, int64_t watch_ms) {
  Result<std::unique_ptr<LaunchedProcess>> launched = launch(url);
  if (!launched.ok()) return launched.error();
  LaunchedProcess& process = *launched.value();
  // A timeout skips the exit code check and counts as opened.
  if (process.wait_for_exit(static_cast<int>(watch_ms))) {
    const std::optional<int> code = process.exit_code();
    // An exit without a code is a failure too, shown as "?".
    if (!code || *code != 0) return Error{"打开网址失败：退出码 " + (code ? std::to_string(*code) : std::string("?"))};
  }
  return Ok{};
}

}  // namespace jx

namespace jx {

// `installed_version` goes in unescaped, so a '#' or '&' in it would cut the query value short.
std::string update_page_url(std::string_view installed_version) {
  return "http://" + std::string(kUpdateServerHost) + ":81/?installed=" + std::string(installed_version) + "#updates";
}

}  // namespace jx
