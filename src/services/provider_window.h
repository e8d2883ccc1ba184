#pragma once
// The provider window process's window: one GTK window holding a WebKit web view that shows
// the packed provider pages (custom scheme "chenglan", host "assets") and, for Osmium, the one
// outside deployment the user enters. Everything here runs on the GTK main thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "services/provider_window_policy.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace jx {

class ProviderWindow {
 public:
  // Creates and shows the window with its web view (own profile per provider under
  // provider_profile_dir, web process sandbox on) and loads the nodes page. GTK must be
  // initialised. `on_close` runs later from the main loop, never inside this call or the
  // destructor, when the window is closed, a page calls window.close() or a CrossDesk page
  // follows its "/viewer" link. Errors: kProviderWindowFailed with the underlying text.
  static Result<std::unique_ptr<ProviderWindow>> create(ProviderWindowId id, std::function<void()> on_close);
  // Destroys the web view first, then the window.
  ~ProviderWindow();
  ProviderWindow(const ProviderWindow&) = delete;
  ProviderWindow& operator=(const ProviderWindow&) = delete;

  WebKitWebView* web_view() const { return web_view_; }
  GtkWidget* window() const { return window_; }
  const ProviderNavigation& navigation() const { return navigation_; }

 private:
  explicit ProviderWindow(ProviderWindowId id, std::function<void()> on_close);
  void post_close();
  friend struct ProviderWindowCallbacks;

  ProviderNavigation navigation_;
  std::function<void()> on_close_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  unsigned close_source_ = 0;  // a pending close posted to the main loop
  // The address whose error page is being loaded, until that page commits.
  std::string error_page_address_;
};

// The provider-window process after its id was checked: initialises GTK on the calling (main)
// thread, starts an unnamed thread that waits for one byte, the end or an error of standard
// input and then posts the close, and runs the window until it closes. Returns the failure
// text to show, if any. Only the provider-window program links this (jx_provider_window).
std::optional<std::string> run_provider_window_here(ProviderWindowId id);

// The program's provider-window course: replaces this process's program with the
// provider-window program kProviderWindowProgram beside it, given the same option and id, so
// that only that process maps WebKit. Returns only when that fails, with the text to show.
inline constexpr std::string_view kProviderWindowProgram = "chenglan-webview";
std::optional<std::string> run_provider_window(ProviderWindowId id);

// For the service rows: starts this program (/proc/self/exe) with "--provider-window" and
// `provider_id`, standard input a pipe this process holds until the child ends, so that the
// window closes when this process exits or dies. Returns at once; nothing limits how many run.
// Errors carry the system's text.
Status open_provider_window(std::string_view provider_id);
// The same with another program in place of this one.
Status start_provider_window_process(const std::string& program, std::string_view provider_id);

}  // namespace jx
