/*
 * Shows a provider's pages in a GTK window with a WebKit view and can run that window as a
 * process's main job. Navigations pass through a policy check, committed pages are reported to the
 * navigation state, and failed https loads are replaced by a local error page. Requests to close,
 * from the page, the window frame or the policy, are collected into one idle callback that tells
 * the owner, who then destroys the window. Everything here runs on the GTK main loop's thread,
 * with the window object as the raw user data of its signals.
 */
#include "services/provider_window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>

#include "base/files.h"
#include "base/text.h"
#include "services/provider_assets.h"

namespace jx {

// The GObject signal handlers; each gets the ProviderWindow as its user data.
struct ProviderWindowCallbacks {
  static void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const ProviderAssetResponse answer = serve_provider_asset(method ? method : "GET", uri ? uri : "");
    // g_bytes_new copies the body, so the answer may go out of scope while WebKit is still reading
    // the stream.
    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) {
      if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // These drop the references created here; the response and the stream keep their own for as
    // long as they need them.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
    auto* self = static_cast<ProviderWindow*>(data);
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // The window's own error page, shown under the address that failed.
        if (uri != nullptr && !self->error_page_address_.empty() && self->error_page_address_ == uri) {
          webkit_policy_decision_use(decision);
          return TRUE;
        }
        // A request without an address is judged as an empty string, so it still gets a verdict.
        const NavigationVerdict verdict = provider_navigation_allowed(self->navigation_, uri ? uri : "");
        if (verdict == NavigationVerdict::kAllow) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        // The close is posted and not carried out here, because the owner may destroy the view,
        // which must not happen inside the view's own signal.
        if (verdict == NavigationVerdict::kRefuseAndClose) self->post_close();
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        // Refused here already, before WebKit would ask for a new view through "create".
        webkit_policy_decision_ignore(decision);
        return TRUE;
      default:
        // Responses keep WebKit's own choice: show what it can, save the rest as a download
        // (never opened).
        return FALSE;
    }
  }

  // A page asking for a new web view (window.open, target=_blank) gets none.
  static GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean suppress_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;
  }

  static void page_closed(WebKitWebView*, gpointer data) { static_cast<ProviderWindow*>(data)->post_close(); }

  static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* self = static_cast<ProviderWindow*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    // The window's own error page commits under the address that failed: it shows nothing of
    // that site.
    if (!self->error_page_address_.empty()) {
      self->error_page_address_.clear();
      return;
    }
    provider_page_committed(self->navigation_, uri ? uri : "");
  }

  // An outside site that cannot be reached gets the program's page with a way back instead of
  // the web view's bare error page. Cancelled loads and the policy's own refusals are not
  // failures of the site.
  static gboolean load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error,
                              gpointer data) {
    auto* self = static_cast<ProviderWindow*>(data);
    if (error == nullptr || failing_uri == nullptr) return FALSE;
    // FALSE leaves the failure to WebKit's default handling.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_DOWNLOAD_ERROR) {
      return FALSE;
    }
    const std::string address = failing_uri;
    // Failures under other schemes, the packed pages' included, do not get the page for
    // unreachable sites.
    if (!address.starts_with("https://")) return FALSE;
    // The navigation state is updated first, because the page is built from it: the last argument
    // below is true when no origin is recorded.
    provider_load_failed(self->navigation_);
    const std::string page = provider_unreachable_page(self->navigation_.id, address, error->message ? error->message : "",
                                                       !self->navigation_.recorded_origin.has_value());
    // Must be set before the load below, as decide_policy and load_changed recognise the error
    // page by this address.
    self->error_page_address_ = address;
    webkit_web_view_load_alternate_html(view, page.c_str(), failing_uri, nullptr);
    return TRUE;
  }

  static gboolean window_deleted(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<ProviderWindow*>(data)->post_close();
    return TRUE;  // the window stays until the owner destroys it
  }

  static gboolean run_close(gpointer data) {
    auto* self = static_cast<ProviderWindow*>(data);
    // The source ends when this function returns, so its id is cleared before the callback: the
    // destructor then does not remove it a second time, and a new close request can be queued.
    // Nothing of `self` is used after the callback.
    self->close_source_ = 0;
    if (self->on_close_) self->on_close_();
    return G_SOURCE_REMOVE;
  }
};

ProviderWindow::ProviderWindow(ProviderWindowId id, std::function<void()> on_close)
    : navigation_{id, std::nullopt}, on_close_(std::move(on_close)) {}

void ProviderWindow::post_close() {
  // Several requests before the loop is next idle, such as a page closing itself while the user
  // closes the window, lead to one callback.
  if (close_source_ == 0) close_source_ = g_idle_add(&ProviderWindowCallbacks::run_close, this);
}

Result<std::unique_ptr<ProviderWindow>> ProviderWindow::create(ProviderWindowId id, std::function<void()> on_close) {
  auto failed = [](std::string_view why) { return Error(format_text(kProviderWindowFailed, {std::string(why)})); };
  // From here on, an early return destroys the partly built object; its destructor copes with a
  // missing view or window.
  std::unique_ptr<ProviderWindow> self(new ProviderWindow(id, std::move(on_close)));

  self->window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (self->window_ == nullptr) return failed("无法创建窗口");
  gtk_window_set_title(GTK_WINDOW(self->window_), provider_window_title(id).c_str());
  gtk_window_set_default_size(GTK_WINDOW(self->window_), 1080, 740);
  g_signal_connect(self->window_, "delete-event", G_CALLBACK(&ProviderWindowCallbacks::window_deleted), self.get());

  Result<std::filesystem::path> profile = provider_profile_dir(id);
  if (!profile.ok()) return failed(profile.error().text);
  // The folder is made before WebKit is pointed at it, so that it exists with private access when
  // the first data is written.
  if (Status made = create_private_dirs(profile.value()); !made.ok()) return failed(made.error().text);
  const std::string data_folder = profile.value().string();
  const std::string cache_folder = (profile.value() / "Cache").string();

  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data_folder.c_str(), "base-cache-directory", cache_folder.c_str(), nullptr);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(data_manager);
  // WebKit requires this before the context starts its first web process, so it comes ahead of the
  // view.
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  const std::string scheme(kProviderAssetScheme);
  // The scheme must be known to the context before a page from it is loaded. The handler uses no
  // window state, hence the null user data.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &ProviderWindowCallbacks::serve_asset, nullptr,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marked secure, the packed pages do not count as insecure content; marked CORS-enabled, the
  // scheme can take part in cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  self->web_view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  g_object_unref(context);  // the web view holds it
  if (self->web_view_ == nullptr) return failed("无法创建网页视图");
  WebKitSettings* settings = webkit_web_view_get_settings(self->web_view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The handlers are connected before the first load, so that load passes the policy as well. The
  // pointer stays valid when the unique_ptr is moved, because the object itself does not move.
  g_signal_connect(self->web_view_, "decide-policy", G_CALLBACK(&ProviderWindowCallbacks::decide_policy), self.get());
  g_signal_connect(self->web_view_, "create", G_CALLBACK(&ProviderWindowCallbacks::refuse_new_window), self.get());
  g_signal_connect(self->web_view_, "context-menu", G_CALLBACK(&ProviderWindowCallbacks::suppress_context_menu),
                   self.get());
  g_signal_connect(self->web_view_, "close", G_CALLBACK(&ProviderWindowCallbacks::page_closed), self.get());
  g_signal_connect(self->web_view_, "load-changed", G_CALLBACK(&ProviderWindowCallbacks::load_changed), self.get());
  g_signal_connect(self->web_view_, "load-failed", G_CALLBACK(&ProviderWindowCallbacks::load_failed), self.get());

  // The container takes over the new view's floating reference and from then on owns it; the
  // destructor relies on this.
  gtk_container_add(GTK_CONTAINER(self->window_), GTK_WIDGET(self->web_view_));
  gtk_widget_show_all(self->window_);
  webkit_web_view_load_uri(self->web_view_, provider_start_address(id).c_str());
  return self;
}

ProviderWindow::~ProviderWindow() {
  // A pending idle callback holds a raw pointer to this object and would run after its
  // destruction.
  if (close_source_ != 0) g_source_remove(close_source_);
  if (web_view_ != nullptr) {
    // Taking the view down can emit signals, so the handlers are disconnected before it is
    // removed.
    g_signal_handlers_disconnect_by_data(web_view_, this);
    GtkWidget* view = GTK_WIDGET(web_view_);
    if (window_ != nullptr && gtk_widget_get_parent(view) == window_) {
      gtk_container_remove(GTK_CONTAINER(window_), view);  // drops the last reference
    } else {
      gtk_widget_destroy(view);
    }
  }
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }
}

namespace {

// Standard input became readable, ended or failed: one byte, the end or an error of it ends
// the loop (the starting program closes it, or dies).
gboolean standard_input_ready(gint fd, GIOCondition, gpointer loop) {
  char byte = 0;
  // An interrupted read says nothing about the input, so the watch stays; every other outcome ends
  // the loop.
  if (::read(fd, &byte, 1) < 0 && errno == EINTR) return G_SOURCE_CONTINUE;
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

std::optional<std::string> run_provider_window_here(ProviderWindowId id) {
  // Unlike gtk_init, the check variant returns when there is no display, so the failure can be
  // handed back as text.
  if (!gtk_init_check(nullptr, nullptr)) return format_text(kProviderWindowFailed, {"无法连接图形界面"});
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Watched by the loop itself, so no thread waits on standard input.
  const guint input_watch = g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                          &standard_input_ready, loop);
  Result<std::unique_ptr<ProviderWindow>> window = ProviderWindow::create(id, [loop] { g_main_loop_quit(loop); });
  if (!window.ok()) return window.error().text;
  g_main_loop_run(loop);
  // The window's close callback holds the bare loop pointer, so the window goes before the loop is
  // released.
  window.value().reset();
  // If standard input ended the loop, its watch has already removed itself, and GLib complains
  // about removing an unknown id. After a close by the window, the watch is still there and must
  // go before the loop it points to.
  if (g_main_context_find_source_by_id(nullptr, input_watch) != nullptr) g_source_remove(input_watch);
  g_main_loop_unref(loop);
  return std::nullopt;
}

}  // namespace jx
