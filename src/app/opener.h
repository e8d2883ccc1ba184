#pragma once
// Opening web addresses in the user's browser. Only http and https addresses are opened; the
// address goes to the system's opener ("xdg-open") as one argument, never through a shell.
// Tests install an opener of their own that records the addresses.

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace jx {

inline constexpr std::string_view kLinkNotWeb = "只能打开 http 或 https 网址";

class LinkOpener {
 public:
  virtual ~LinkOpener() = default;
  // Hands `url` to the browser without waiting for it. Any thread.
  virtual Status open(std::string_view url) = 0;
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

 private:
  std::string program_;
};

}  // namespace jx

namespace jx {

// "http://<update host>:81/?installed=<version>#updates".
std::string update_page_url(std::string_view installed_version);

}  // namespace jx
