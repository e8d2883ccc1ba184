#include "platform/linux/tray_appindicator.h"

// GTK and GDK before the X11 layer: gdkx.h pulls in Xlib, whose macros the layer's header undoes.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "platform/linux/x11_display.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"

namespace jx {
namespace {

constexpr const char* kIconName = "chenglan-remote-tray";
constexpr int kIconSide = 32;

// What the tray thread and its owner share. The owner's side only reads the flags and waits.
struct TrayShared {
  TrayConfig config;
  std::atomic<bool> running{false};
  std::atomic<bool> ready{false};
  std::mutex mu;
  std::condition_variable ended_cv;
  bool ended = false;  // guarded by mu
  // The tray thread is done opening its X display (or could not): guarded by mu, told on
  // ended_cv.
  bool display_opened = false;
  bool quit_asked = false;  // guarded by mu; seen before the loop runs: the loop is not entered
  // The tray thread's loop on GLib's default context.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  ~TrayShared() { g_main_loop_unref(loop); }
};

struct ItemBinding {
  TrayShared* shared;
  int id;
};

void on_item_activated(GtkMenuItem*, gpointer data) {
  auto* binding = static_cast<ItemBinding*>(data);
  if (binding->shared->config.on_item) binding->shared->config.on_item(binding->id);
}

void free_binding(gpointer data, GClosure*) { delete static_cast<ItemBinding*>(data); }

void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
  auto* shared = static_cast<TrayShared*>(data);
  const bool was = shared->ready.exchange(connected != FALSE);
  if (connected) {
    log_line("托盘图标已就绪");
  } else if (was) {
    log_line("托盘图标重建失败（StatusNotifierWatcher 已离开）");
  }
  if (shared->config.on_ready_changed) shared->config.on_ready_changed(connected != FALSE);
}

gboolean quit_loop(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop*>(data));
  return G_SOURCE_REMOVE;
}

// Writes the icon picture as PNG into the private folder; false when it cannot.
bool write_icon(const std::filesystem::path& dir) {
  if (!create_private_dirs(dir).ok()) return false;
  CapturedFrame icon = fallback_tray_icon(kIconSide);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               static_cast<int>(icon.width), static_cast<int>(icon.height),
                                               static_cast<int>(icon.width * 4), nullptr, nullptr);
  if (pixbuf == nullptr) return false;
  const std::string path = (dir / (std::string(kIconName) + ".png")).string();
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr) != FALSE;
  if (error != nullptr) g_error_free(error);
  g_object_unref(pixbuf);
  return saved;
}

void tray_thread_main(TrayShared* shared) {
  auto finish = [shared] {
    shared->ready.store(false);
    shared->running.store(false);
    std::lock_guard lock(shared->mu);
    shared->ended = true;
    shared->ended_cv.notify_all();
  };
  // The process's locale belongs to the window's toolkit (its keyboard text decoding was set up
  // under it); GTK must not switch it from its own thread.
  gtk_disable_setlocale();
  const bool opened = gtk_init_check(nullptr, nullptr);
  // GDK took over the process's X error handlers: give the other connections theirs back.
  if (GdkDisplay* display = opened ? gdk_display_get_default() : nullptr;
      display != nullptr && GDK_IS_X11_DISPLAY(display)) {
    x11::share_error_handlers(gdk_x11_display_get_xdisplay(display));
  }
  {
    std::lock_guard lock(shared->mu);
    shared->display_opened = true;
    shared->ended_cv.notify_all();
  }
  if (!opened) {
    log_line_timestamped("托盘窗口创建失败（GTK 打不开 X 显示）");
    finish();
    return;
  }
  const TrayConfig& config = shared->config;
  if (!write_icon(config.icon_dir)) log_line("托盘图标图片写入失败：" + config.icon_dir.string());

  AppIndicator* indicator = app_indicator_new_with_path(config.id.c_str(), kIconName,
                                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                        config.icon_dir.c_str());
  app_indicator_set_title(indicator, config.title.c_str());
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* activate_target = nullptr;
  for (const TrayMenuItem& item : config.menu) {
    GtkWidget* widget = nullptr;
    if (item.label.empty()) {
      widget = gtk_separator_menu_item_new();
    } else {
      widget = gtk_menu_item_new_with_label(item.label.c_str());
      g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activated), new ItemBinding{shared, item.id},
                            free_binding, GConnectFlags(0));
      if (item.id == config.activate_item_id) activate_target = widget;
    }
    gtk_widget_show(widget);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  if (activate_target != nullptr) app_indicator_set_secondary_activate_target(indicator, activate_target);
  g_signal_connect(indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(on_connection_changed), shared);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  shared->running.store(true);
  log_line("托盘图标已注册（StatusNotifierItem），等待通知区域");

  bool enter = false;
  {
    std::lock_guard lock(shared->mu);
    enter = !shared->quit_asked;
  }
  if (enter) g_main_loop_run(shared->loop);

  g_signal_handlers_disconnect_by_data(indicator, shared);
  g_object_unref(indicator);
  // Let the bus see the item go before the thread ends.
  for (int i = 0; i < 64 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  finish();
}

class AppIndicatorTray final : public Tray {
 public:
  explicit AppIndicatorTray(std::shared_ptr<TrayShared> shared) : shared_(std::move(shared)) {}
  ~AppIndicatorTray() override { stop(600); }

  Status start() {
    TrayShared* raw = shared_.get();
    std::shared_ptr<TrayShared> keep = shared_;
    JX_ASSIGN_OR_RETURN(thread_, spawn_thread("jx-tray", [raw, keep] { tray_thread_main(raw); }));
    // The tray's display is opened before anyone else's in this process: while GDK opens its
    // display it grabs the X server and then waits for Xlib's process-wide lock, which another
    // thread's XOpenDisplay holds while it waits for the grabbed server to answer: both would
    // wait for ever.
    std::unique_lock lock(shared_->mu);
    shared_->ended_cv.wait(lock, [this] { return shared_->display_opened || shared_->ended; });
    return Ok{};
  }
  bool running() const override { return shared_->running.load(); }
  bool icon_ready() const override { return shared_->ready.load(); }

  bool stop(int64_t limit_ms) override {
    if (!thread_.joinable()) return true;
    {
      std::lock_guard lock(shared_->mu);
      shared_->quit_asked = true;
    }
    // The idle source runs on the default context, which only "jx-tray" iterates.
    g_idle_add(quit_loop, shared_->loop);
    std::unique_lock lock(shared_->mu);
    const bool ended = shared_->ended_cv.wait_for(lock, std::chrono::milliseconds(limit_ms),
                                                  [this] { return shared_->ended; });
    lock.unlock();
    if (ended) {
      thread_.join();
    } else {
      retire_thread(std::move(thread_));
    }
    return ended;
  }

 private:
  std::shared_ptr<TrayShared> shared_;
  JoinHandle thread_;
};

}  // namespace

Result<std::unique_ptr<Tray>> create_appindicator_tray(TrayConfig config) {
  auto shared = std::make_shared<TrayShared>();
  shared->config = std::move(config);
  auto tray = std::make_unique<AppIndicatorTray>(shared);
  JX_TRY(tray->start());
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace jx
