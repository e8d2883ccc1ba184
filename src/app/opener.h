#pragma once
// Opening web addresses in the user's browser. Only http and https addresses are opened; the
// address goes to the system's opener ("xdg-open") as one argument, never through a shell.
// Tests install an opener of their own that records the addresses.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/process_launcher.h"

namespace jx {

inline constexpr std::string_view kLinkNotWeb = "只能打开 http 或 https 网址";

class LinkOpener {
 public:
  virtual ~LinkOpener() = default;
  // Hands `url` to the browser without waiting for it. Any thread.
  virtual Status open(std::string_view url) = 0;
  // Like `open`, then watches the opener for up to `watch_ms`: one that ends with a failure in
  // that time is a failure, one still running counts as opened. Blocks; never on the UI thread.
  // An opener that cannot watch opens.
  virtual Status open_watched(std::string_view url, int64_t watch_ms) {
    (void)watch_ms;
    return open(url);
  }
};

// True for an address that starts with "http://" or "https://" (scheme in any letter case),
// names a host and holds no control character or blank.
bool is_web_address(std::string_view url);

// The system opener: checks `is_web_address` (else kLinkNotWeb), then starts `program` with the
// address as its only argument; the child is reaped in the background.
class SystemLinkOpener final : public LinkOpener {
 public:
  explicit SystemLinkOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
  Status open(std::string_view url) override;
  Status open_watched(std::string_view url, int64_t watch_ms) override;

 private:
  Result<std::unique_ptr<LaunchedProcess>> launch(std::string_view url);

  std::string program_;
};

}  // namespace jx

namespace jx {

// "http://<update host>:81/?installed=<version>#updates".
std::string update_page_url(std::string_view installed_version);

}  // namespace jx
