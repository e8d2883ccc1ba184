/*
 * Puts a tray icon with a menu on the session bus by speaking the StatusNotifierItem and dbusmenu
 * protocols through libdbus. A thread opens the connection, publishes one object for the item and
 * one for its menu, and registers the item with the watcher; its poll loop then brings the host's
 * calls to the handlers, which run the configuration's callbacks on that same thread. Owner and
 * thread meet in the shared state: atomics for status, an eventfd that breaks the poll, a guarded
 * flag for the end. The icon is ready once the watcher accepts it, and a new watcher is registered
 * with afresh.
 */
#include "platform/linux/tray_status_notifier.h"

#include <dbus/dbus.h>
#include <png.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/thread.h"

namespace jx {
namespace {

// Serves both as the IconName property and as the stem of the PNG file, so that a host looking for
// this name under IconThemePath finds the picture. The two must stay the same.
constexpr const char* kIconName = "chenglan-remote-tray";
constexpr int kIconSide = 32;

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kIntrospectableInterface = "org.freedesktop.DBus.Introspectable";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// The arg0 filter keeps the bus from waking the thread for each name that comes or goes on the
// session. It has to name the same service as kWatcherName, which on_signal compares again.
constexpr const char* kWatcherOwnerRule =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'";
constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr const char* kUnknownProperty = "org.freedesktop.DBus.Error.UnknownProperty";
constexpr const char* kReadOnly = "org.freedesktop.DBus.Error.PropertyReadOnly";
// The menu never changes while the tray runs: one layout revision for its whole life.
constexpr dbus_uint32_t kLayoutRevision = 1;

// What Introspect answers on the item's path. The property types have to agree with the signatures
// write_item_property writes, and the child node "Menu" with the suffix of menu_path_. A new
// property has to be added here, in write_item_property and in kItemNames.
constexpr const char* kItemXml = R"xml(<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="XAyatanaSecondaryActivate"><arg name="timestamp" type="u" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
    <method name="Set"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="in"/></method>
    <signal name="PropertiesChanged"><arg type="s"/><arg type="a{sv}"/><arg type="as"/></signal>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg type="s" direction="out"/></method>
  </interface>
  <node name="Menu"/>
</node>
)xml";

// What Introspect answers on the menu's path. The argument types are the ones on_menu_call checks
// with dbus_message_has_signature, in the same order, so a change to one needs the other.
constexpr const char* kMenuXml = R"xml(<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/><arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
    <method name="Set"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="in"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg type="s" direction="out"/></method>
  </interface>
</node>
)xml";

// What the tray thread and its owner share. The owner's side only reads the flags, asks for the
// end and waits.
struct TrayShared {
  // Set before the thread starts and read by it without a lock, so it must not be changed
  // afterwards.
  TrayConfig config;
  // True from the moment the item is published until the thread winds down; it says nothing about
  // whether a notification area shows the icon.
  std::atomic<bool> running{false};
  // True while the present watcher has accepted the item. It falls when that watcher leaves or the
  // bus connection is lost.
  std::atomic<bool> ready{false};
  // Set before wake_fd is written, so that the thread, once woken, finds it true.
  std::atomic<bool> quit_asked{false};
  // Written by the owner to wake the thread's poll for the end.
  int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::mutex mu;
  std::condition_variable ended_cv;
  bool ended = false;  // guarded by mu
  ~TrayShared() {
    // The descriptor closes with the last reference to this struct. The thread's closure holds one
    // too, so a thread that outlives its owner still polls a valid descriptor.
    if (wake_fd >= 0) close(wake_fd);
  }
};

// The object path segment for the item's id: D-Bus allows only [A-Za-z0-9_] in it.
std::string path_segment(std::string_view id) {
  // An empty segment would make the whole object path invalid, hence the lone underscore for an
  // empty id.
  std::string out(id.empty() ? "_" : id);
  for (char& c : out) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    // Works byte by byte: "my-app.1" becomes "my_app_1", and a two-byte UTF-8 letter becomes two
    // underscores. Different ids can therefore give the same path, which does no harm between
    // programs because each has its own connection.
    if (!allowed) c = '_';
  }
  return out;
}

// A menu label as dbusmenu carries it: an underscore marks an access key there, so a literal one
// is doubled.
std::string menu_label(std::string_view label) {
  // "save_as" goes out as "save__as". Going by bytes is fine for UTF-8, since the underscore's
  // byte value does not occur inside a longer sequence.
  std::string out;
  for (char c : label) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// Writes the icon picture as PNG into the private folder; false when it cannot.
bool write_icon_png(const std::filesystem::path& dir, const CapturedFrame& icon) {
  if (!create_private_dirs(dir).ok()) return false;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = icon.width;
  image.height = icon.height;
  image.format = PNG_FORMAT_RGBA;
  // libpng is called twice: with no buffer it only reports how many bytes are needed, then it
  // writes into a buffer of that size. The row stride of 0 means that the rows follow each other
  // without padding.
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, icon.rgba.data(), 0, nullptr)) return false;
  std::vector<uint8_t> bytes(size);
  if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, icon.rgba.data(), 0, nullptr)) return false;
  // The second call sets `size` to the bytes really written; anything beyond that must not reach
  // the file.
  bytes.resize(size);
  return write_file_atomic(dir / (std::string(kIconName) + ".png"), ByteView(bytes.data(), bytes.size())).ok();
}

// The icon as the item's pixmap: ARGB32 in network byte order, rows top to bottom.
std::vector<uint8_t> argb_pixmap(const CapturedFrame& icon) {
  std::vector<uint8_t> out(icon.rgba.size());
  // Moves alpha from the end of each pixel to its front: the bytes 10 20 30 FF become FF 10 20 30.
  // Writing bytes rather than 32-bit words gives network order on any machine. The `i + 3` bound
  // also holds for an empty picture.
  for (size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
    out[i] = icon.rgba[i + 3];
    out[i + 1] = icon.rgba[i];
    out[i + 2] = icon.rgba[i + 1];
    out[i + 3] = icon.rgba[i + 2];
  }
  return out;
}

// Writers of message arguments. libdbus fails them only when out of memory, which ends the
// process as elsewhere in the program, so their results are not checked one by one.
class Writer {
 public:
  explicit Writer(DBusMessageIter* it) : it_(it) {}

  void string(const std::string& text) {
    // libdbus wants the address of the value, and for a string the value is the pointer itself,
    // hence the local variable. The text has to be valid UTF-8, and it ends at its first NUL byte.
    const char* p = text.c_str();
    dbus_message_iter_append_basic(it_, DBUS_TYPE_STRING, &p);
  }
  void object_path(const std::string& path) {
    const char* p = path.c_str();
    dbus_message_iter_append_basic(it_, DBUS_TYPE_OBJECT_PATH, &p);
  }
  void int32(dbus_int32_t value) { dbus_message_iter_append_basic(it_, DBUS_TYPE_INT32, &value); }
  void uint32(dbus_uint32_t value) { dbus_message_iter_append_basic(it_, DBUS_TYPE_UINT32, &value); }
  void boolean(bool value) {
    // A D-Bus boolean is 32 bits wide in libdbus; handing over the address of a one-byte bool
    // would make it read past the variable.
    dbus_bool_t b = value ? TRUE : FALSE;
    dbus_message_iter_append_basic(it_, DBUS_TYPE_BOOLEAN, &b);
  }
  // Opens a container, fills it with `fill(Writer&)` and closes it.
  template <typename Fill>
  void container(int type, const char* signature, Fill&& fill) {
    // Until the container is closed, values may be appended only through the inner iterator, so
    // `fill` must use the Writer it is given and not the outer one. The signature is the element
    // type for an array, the content's type for a variant, and null for a struct or a dict entry.
    DBusMessageIter inner;
    dbus_message_iter_open_container(it_, type, signature, &inner);
    Writer w(&inner);
    fill(w);
    dbus_message_iter_close_container(it_, &inner);
  }
  template <typename Fill>
  void variant(const char* signature, Fill&& fill) {
    // A variant holds exactly one complete value, so `fill` must write one value of type
    // `signature`, no more and no less.
    container(DBUS_TYPE_VARIANT, signature, std::forward<Fill>(fill));
  }
  // One "a{sv}" entry.
  template <typename Fill>
  void dict_entry(const std::string& key, const char* signature, Fill&& fill) {
    // Key and variant must both be written before the entry closes; a dict entry with only a key
    // is not a valid message.
    container(DBUS_TYPE_DICT_ENTRY, nullptr, [&](Writer& e) {
      e.string(key);
      e.variant(signature, std::forward<Fill>(fill));
    });
  }
  // "a(iiay)" with one picture, or none when `pixels` is null.
  void pixmaps(int side, const std::vector<uint8_t>* pixels) {
    // The array is opened and closed even without a picture, because the reader expects the type
    // "a(iiay)" in any case. `side` is sent as both width and height, so the picture must be
    // square and hold side * side * 4 bytes: 4096 for a side of 32.
    container(DBUS_TYPE_ARRAY, "(iiay)", [&](Writer& a) {
      if (pixels == nullptr) return;
      a.container(DBUS_TYPE_STRUCT, nullptr, [&](Writer& s) {
        s.int32(side);
        s.int32(side);
        s.container(DBUS_TYPE_ARRAY, "y", [&](Writer& bytes) {
          // The fixed-array call takes the address of a pointer to the data and appends the whole
          // block at once instead of one append for each byte.
          const uint8_t* data = pixels->data();
          dbus_message_iter_append_fixed_array(bytes.it_, DBUS_TYPE_BYTE, &data, static_cast<int>(pixels->size()));
        });
      });
    });
  }

 private:
  DBusMessageIter* it_;
};

// Copies the strings, since the pointers libdbus gives belong to the message. Anything other than
// an array yields an empty list. `it` is left on the array: a caller with more to read has to step
// over it.
std::vector<std::string> read_string_array(DBusMessageIter* it) {
  std::vector<std::string> out;
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return out;
  DBusMessageIter items;
  dbus_message_iter_recurse(it, &items);
  while (dbus_message_iter_get_arg_type(&items) == DBUS_TYPE_STRING) {
    const char* text = nullptr;
    dbus_message_iter_get_basic(&items, &text);
    out.emplace_back(text != nullptr ? text : "");
    dbus_message_iter_next(&items);
  }
  return out;
}

// Like read_string_array, it leaves `it` standing on the array, which is why GetGroupProperties
// moves on by itself before it reads the names.
std::vector<dbus_int32_t> read_int_array(DBusMessageIter* it) {
  std::vector<dbus_int32_t> out;
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return out;
  DBusMessageIter items;
  dbus_message_iter_recurse(it, &items);
  while (dbus_message_iter_get_arg_type(&items) == DBUS_TYPE_INT32) {
    dbus_int32_t value = 0;
    dbus_message_iter_get_basic(&items, &value);
    out.push_back(value);
    dbus_message_iter_next(&items);
  }
  return out;
}

// Reads one value and steps to the next argument. Nothing is checked here: the caller must have
// matched the message's signature first, or T may not fit what libdbus writes into it. A pointer
// read this way lives only as long as the message.
template <typename T>
T read_basic(DBusMessageIter* it) {
  T value{};
  dbus_message_iter_get_basic(it, &value);
  dbus_message_iter_next(it);
  return value;
}

// Copies the text out of the message, so the result may be kept after the message is gone.
std::string read_string(DBusMessageIter* it) {
  const char* text = read_basic<const char*>(it);
  return text != nullptr ? text : "";
}

// The item, its menu and the bus connection: lives on "jx-tray" only.
class StatusNotifierItem {
 public:
  // Prepares paths and pictures without any traffic on the bus; publish() starts that. The object
  // keeps references into `shared` and a connection it does not own, so both have to outlive it.
  StatusNotifierItem(TrayShared& shared, DBusConnection* connection)
      : shared_(shared),
        config_(shared.config),
        connection_(connection),
        item_path_("/org/ayatana/NotificationItem/" + path_segment(shared.config.id)),
        menu_path_(item_path_ + "/Menu") {
    // The file and the pixmap come from the same frame, so a host shows the same picture whichever
    // of the two it picks.
    const CapturedFrame icon = fallback_tray_icon(kIconSide);
    icon_side_ = static_cast<int>(icon.width);
    pixmap_ = argb_pixmap(icon);
    if (write_icon_png(config_.icon_dir, icon)) {
      // Set only after the file was written. While it is empty, the properties offer no icon name,
      // and the host is left with the pixmap.
      icon_theme_path_ = config_.icon_dir.string();
    } else {
      log_line("托盘图标图片写入失败：" + config_.icon_dir.string());
    }
  }

  // Serves the item and its menu, follows the watcher and registers with it.
  void publish() {
    // libdbus keeps a pointer to this table for as long as the paths are registered, hence the
    // static storage.
    static const DBusObjectPathVTable vtable = {nullptr, &StatusNotifierItem::on_object_message, nullptr,
                                                nullptr, nullptr, nullptr};
    // Both paths share one handler, which tells them apart by the path in the message. Calls that
    // arrive already are not handled until run() dispatches, by which time everything below is in
    // place.
    dbus_connection_register_object_path(connection_, item_path_.c_str(), &vtable, this);
    dbus_connection_register_object_path(connection_, menu_path_.c_str(), &vtable, this);
    dbus_connection_add_filter(connection_, &StatusNotifierItem::on_signal, this, nullptr);
    // Without an error the rule is sent without waiting for the bus's answer.
    dbus_bus_add_match(connection_, kWatcherOwnerRule, nullptr);
    // libdbus reports the watches it already has through add_watch during this call, so watches_
    // is filled before run() first polls.
    dbus_connection_set_watch_functions(connection_, &StatusNotifierItem::add_watch,
                                        &StatusNotifierItem::remove_watch, &StatusNotifierItem::toggle_watch, this,
                                        nullptr);
    // The signal tells only of changes, so a watcher that is already there has to be asked
    // directly. The match rule was sent first: if this call finds no watcher, one that appears
    // later is still noticed.
    register_with_watcher();
  }

  // Runs until the owner asks for the end.
  void run() {
    // Each round handles queued messages, waits, then does the socket work. dbus_watch_handle only
    // moves bytes; the messages they form are dispatched at the top of the next round.
    while (!shared_.quit_asked.load()) {
      // The queue must be empty before the wait: a message libdbus has already read no longer
      // makes the socket readable, and poll could sleep on with that message unanswered.
      while (dbus_connection_dispatch(connection_) == DBUS_DISPATCH_DATA_REMAINS) {
      }
      // The end may have been asked for while a handler ran, so the flag is looked at once more
      // before blocking.
      if (shared_.quit_asked.load()) break;
      // The wake descriptor always has slot 0, so the watch polled[i] belongs to fds[i + 1]. Both
      // lists are built together below, and a skipped watch must be left out of both.
      std::vector<pollfd> fds{{shared_.wake_fd, POLLIN, 0}};
      std::vector<DBusWatch*> polled;
      for (DBusWatch* watch : watches_) {
        // libdbus turns its writing watch on only while output is queued. A socket is nearly
        // always writable, so polling a disabled one would make the loop spin.
        if (!dbus_watch_get_enabled(watch)) continue;
        const unsigned int flags = dbus_watch_get_flags(watch);
        short events = 0;
        if (flags & DBUS_WATCH_READABLE) events |= POLLIN;
        if (flags & DBUS_WATCH_WRITABLE) events |= POLLOUT;
        fds.push_back({dbus_watch_get_unix_fd(watch), events, 0});
        polled.push_back(watch);
      }
      // There is no time limit: the thread sleeps until the bus has something or stop() writes to
      // the eventfd.
      if (poll(fds.data(), fds.size(), -1) < 0) {
        // A signal handler interrupted the wait. Nothing is lost, and the next round builds the
        // lists again.
        if (errno == EINTR) continue;
        log_line_timestamped(std::string("托盘线程等待失败：") + std::strerror(errno));
        return;
      }
      if (fds[0].revents != 0) {
        // Reading sets the eventfd's counter back to zero, otherwise each later poll would return
        // at once. The result does not matter, since the loop goes by quit_asked.
        uint64_t count = 0;
        (void)!read(shared_.wake_fd, &count, sizeof count);
      }
      for (size_t i = 0; i < polled.size(); ++i) {
        const short revents = fds[i + 1].revents;
        // A watch handled before may have removed this one.
        if (revents == 0 || std::find(watches_.begin(), watches_.end(), polled[i]) == watches_.end()) continue;
        unsigned int flags = 0;
        if (revents & POLLIN) flags |= DBUS_WATCH_READABLE;
        if (revents & POLLOUT) flags |= DBUS_WATCH_WRITABLE;
        // poll reports errors and hang-ups even though they were not asked for. They must be
        // passed on, for this is how libdbus learns that the connection is gone.
        if (revents & POLLERR) flags |= DBUS_WATCH_ERROR;
        if (revents & POLLHUP) flags |= DBUS_WATCH_HANGUP;
        dbus_watch_handle(polled[i], flags);
      }
    }
  }

  // Leaves the bus: the watcher sees the item go with the connection.
  void close() {
    // After this method no callback may reach the item any more, since it is destroyed next: the
    // pending answer, the filter, both paths and the watch functions all carry its address.
    drop_registration();
    dbus_connection_remove_filter(connection_, &StatusNotifierItem::on_signal, this);
    dbus_connection_unregister_object_path(connection_, item_path_.c_str());
    dbus_connection_unregister_object_path(connection_, menu_path_.c_str());
    // Writes out the answers still queued, which would otherwise be lost when the connection
    // closes. This has to come before the watch functions are taken away.
    if (dbus_connection_get_is_connected(connection_)) dbus_connection_flush(connection_);
    // Closing the connection later removes its watches; with the functions still set, libdbus
    // would then call remove_watch on a destroyed item.
    dbus_connection_set_watch_functions(connection_, nullptr, nullptr, nullptr, nullptr, nullptr);
    watches_.clear();
  }

 private:
  void set_ready(bool ready) {
    // The exchange gives the old value in the same step, so that the log line and the callback
    // come once for each real change and not for each repeated report.
    const bool was = shared_.ready.exchange(ready);
    if (was == ready) return;
    if (ready) {
      log_line("托盘图标已就绪");
    } else {
      log_line("托盘图标重建失败（StatusNotifierWatcher 已离开）");
    }
    // Runs on the tray thread, inside message dispatch: a slow callback holds up all answers to
    // the host.
    if (config_.on_ready_changed) config_.on_ready_changed(ready);
  }

  // Forgets the registration still waiting for its answer: an answer from a watcher that has left
  // since, or from one before the present one, counts no more.
  void drop_registration() {
    if (registration_ == nullptr) return;
    // Cancelling keeps on_registered from being called for this attempt; the unref then gives up
    // the reference that came from sending the call.
    dbus_pending_call_cancel(registration_);
    dbus_pending_call_unref(registration_);
    registration_ = nullptr;
  }

  // Hands the item to the watcher; the answer decides readiness. A call to a watcher that is
  // not there fails at once; the bus answers for a watcher that leaves without answering.
  void register_with_watcher() {
    // At most one registration is pending at a time, so an answer can be matched to the present
    // attempt.
    drop_registration();
    DBusMessage* call = dbus_message_new_method_call(kWatcherName, kWatcherPath, kWatcherName,
                                                     "RegisterStatusNotifierItem");
    if (call == nullptr) return;
    // The argument is the item's object path and not a bus name. This connection requests no
    // well-known name, so the watcher can know it only by the sender of the call.
    const char* path = item_path_.c_str();
    dbus_message_append_args(call, DBUS_TYPE_STRING, &path, DBUS_TYPE_INVALID);
    DBusPendingCall* pending = nullptr;
    // No timeout functions are installed on the connection, so the run loop has nothing that could
    // make a finite limit expire. On a closed connection the send can succeed and still give no
    // pending call, hence the second check.
    if (dbus_connection_send_with_reply(connection_, call, &pending, DBUS_TIMEOUT_INFINITE) && pending != nullptr) {
      registration_ = pending;
      dbus_pending_call_set_notify(pending, &StatusNotifierItem::on_registered, this, nullptr);
    }
    // Sending took its own reference; this gives back the one from creating the message.
    dbus_message_unref(call);
  }

  // An error as the answer leaves the icon not ready, and nothing is retried on a timer: the next
  // attempt comes when the watcher's name gets a new owner.
  static void on_registered(DBusPendingCall* pending, void* data) {
    auto* item = static_cast<StatusNotifierItem*>(data);
    if (pending != item->registration_) return;
    // Cleared before set_ready, whose callback is outside code; from here on the reference is in
    // `pending` and is given back below.
    item->registration_ = nullptr;
    DBusMessage* reply = dbus_pending_call_steal_reply(pending);
    dbus_pending_call_unref(pending);
    if (reply == nullptr) return;
    const bool taken = dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
    dbus_message_unref(reply);
    if (taken) item->set_ready(true);
  }

  // Sees incoming messages before the object handlers do. It acts on two events, the loss of the
  // connection and a change of the watcher's owner, and passes the rest on unhandled.
  static DBusHandlerResult on_signal(DBusConnection*, DBusMessage* message, void* data) {
    auto* item = static_cast<StatusNotifierItem*>(data);
    // libdbus itself makes this message when the connection ends. No watcher can be reached after
    // that, so there is no new registration; the thread goes on waiting for stop().
    if (dbus_message_is_signal(message, DBUS_INTERFACE_LOCAL, "Disconnected")) {
      item->drop_registration();
      item->set_ready(false);
      return DBUS_HANDLER_RESULT_HANDLED;
    }
    // Only the bus itself tells who owns a name: any peer may send us a signal of that name.
    const char* sender = dbus_message_get_sender(message);
    if (!dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged") || sender == nullptr ||
        std::strcmp(sender, DBUS_SERVICE_DBUS) != 0) {
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    // If the arguments have other types, the call returns false and the names may still be null;
    // the comparison must therefore come second.
    if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner,
                               DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID) ||
        std::strcmp(name, kWatcherName) != 0) {
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    // An empty name means no owner. From "" to ":1.5" the item only registers; from ":1.5" to ""
    // it only becomes not ready; from ":1.5" to ":1.9" it does both, in this order, because the
    // new watcher knows nothing of the item yet.
    if (old_owner[0] != '\0') {
      item->drop_registration();
      item->set_ready(false);
    }
    if (new_owner[0] != '\0') item->register_with_watcher();
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }

  // The watch stays the property of libdbus; the pointer is valid until remove_watch is called for
  // it. TRUE means that it was taken, while FALSE would count as out of memory.
  static dbus_bool_t add_watch(DBusWatch* watch, void* data) {
    static_cast<StatusNotifierItem*>(data)->watches_.push_back(watch);
    return TRUE;
  }
  static void remove_watch(DBusWatch* watch, void* data) {
    auto& watches = static_cast<StatusNotifierItem*>(data)->watches_;
    // Forgetting the pointer at once is what lets run() notice, in the middle of its round, that a
    // watch it polled no longer exists.
    watches.erase(std::remove(watches.begin(), watches.end(), watch), watches.end());
  }
  // Enabled or not is read again before every poll.
  static void toggle_watch(DBusWatch*, void*) {}

  // Routes a method call by path and interface. D-Bus lets a caller leave out the interface, so an
  // empty one is taken as the path's own, or as Introspect if that is the method. Each call gets
  // an answer, an error if need be, so that no caller waits for its timeout.
  static DBusHandlerResult on_object_message(DBusConnection*, DBusMessage* message, void* data) {
    auto* item = static_cast<StatusNotifierItem*>(data);
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    const char* path = dbus_message_get_path(message);
    const bool menu = path != nullptr && item->menu_path_ == path;
    const char* interface = dbus_message_get_interface(message);
    const std::string_view iface = interface != nullptr ? interface : "";
    const std::string_view method = dbus_message_get_member(message);
    if (iface == kIntrospectableInterface || (iface.empty() && method == "Introspect")) {
      item->reply_introspect(message, menu);
    } else if (iface == kPropertiesInterface) {
      item->on_properties_call(message, menu, method);
    } else if (menu && (iface == kMenuInterface || iface.empty())) {
      item->on_menu_call(message, method);
    } else if (!menu && (iface == kItemInterface || iface.empty())) {
      item->on_item_call(message, method);
    } else {
      item->reply_error(message, kUnknownMethod, "no such interface");
    }
    return DBUS_HANDLER_RESULT_HANDLED;
  }

  // --- replies ---

  void send_and_free(DBusMessage* reply) {
    // Takes over the caller's reference. Sending only queues the message; run() writes it out
    // later unless the caller flushes.
    if (reply == nullptr) return;
    dbus_connection_send(connection_, reply, nullptr);
    dbus_message_unref(reply);
  }
  void reply_error(DBusMessage* call, const char* name, const std::string& text) {
    send_and_free(dbus_message_new_error(call, name, text.c_str()));
  }
  void reply_empty(DBusMessage* call) { send_and_free(dbus_message_new_method_return(call)); }
  template <typename Fill>
  void reply_with(DBusMessage* call, Fill&& fill) {
    // `fill` has to write exactly the output arguments of the method, and it cannot fail: a
    // handler that may still end in an error has to find that out before it calls this.
    DBusMessage* reply = dbus_message_new_method_return(call);
    if (reply == nullptr) return;
    DBusMessageIter it;
    dbus_message_iter_init_append(reply, &it);
    Writer w(&it);
    fill(w);
    send_and_free(reply);
  }
  void reply_introspect(DBusMessage* call, bool menu) {
    reply_with(call, [&](Writer& w) { w.string(menu ? kMenuXml : kItemXml); });
  }

  // --- properties ---

  // Writes the value of property `name` as a variant; false when there is none.
  bool write_item_property(Writer& w, std::string_view name) const {
    // Every known name writes one variant and an unknown one writes nothing at all. Both callers
    // build on that: Get turns false into an error, and GetAll has already written the key by
    // then.
    auto text = [&](const std::string& value) { w.variant("s", [&](Writer& v) { v.string(value); }); };
    if (name == "Category") {
      text("ApplicationStatus");
    } else if (name == "Id") {
      text(config_.id);
    } else if (name == "Title") {
      text(config_.title);
    } else if (name == "Status") {
      text("Active");
    } else if (name == "WindowId") {
      w.variant("i", [](Writer& v) { v.int32(0); });
    } else if (name == "IconName") {
      // Without the picture file the host has only the pixmap.
      text(icon_theme_path_.empty() ? "" : kIconName);
    } else if (name == "IconThemePath") {
      text(icon_theme_path_);
    } else if (name == "IconPixmap") {
      w.variant("a(iiay)", [&](Writer& v) { v.pixmaps(icon_side_, &pixmap_); });
    } else if (name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName") {
      text("");
    } else if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") {
      w.variant("a(iiay)", [](Writer& v) { v.pixmaps(0, nullptr); });
    } else if (name == "ToolTip") {
      // The four fields are icon name, icon pictures, title and text; only the title is filled, so
      // the host has something to show when the pointer rests on the icon.
      w.variant("(sa(iiay)ss)", [&](Writer& v) {
        v.container(DBUS_TYPE_STRUCT, nullptr, [&](Writer& s) {
          s.string("");
          s.pixmaps(0, nullptr);
          s.string(config_.title);
          s.string("");
        });
      });
    } else if (name == "ItemIsMenu") {
      // The host opens the menu on a click; the icon's own activation is the secondary one.
      w.variant("b", [](Writer& v) { v.boolean(true); });
    } else if (name == "Menu") {
      w.variant("o", [&](Writer& v) { v.object_path(menu_path_); });
    } else {
      return false;
    }
    return true;
  }

  // Keeps the same contract as write_item_property: one variant for a known name, nothing written
  // and false for another.
  bool write_menu_property(Writer& w, std::string_view name) const {
    if (name == "Version") {
      w.variant("u", [](Writer& v) { v.uint32(3); });
    } else if (name == "TextDirection") {
      w.variant("s", [](Writer& v) { v.string("ltr"); });
    } else if (name == "Status") {
      w.variant("s", [](Writer& v) { v.string("normal"); });
    } else if (name == "IconThemePath") {
      // An empty list still needs its element type, or the value would not have the announced type
      // "as".
      w.variant("as", [](Writer& v) { v.container(DBUS_TYPE_ARRAY, "s", [](Writer&) {}); });
    } else {
      return false;
    }
    return true;
  }

  void on_properties_call(DBusMessage* call, bool menu, std::string_view method) {
    const char* own_interface = menu ? kMenuInterface : kItemInterface;
    // GetAll sends exactly these. Each name must be known to write_item_property, since an unknown
    // one would leave a dict entry with a key and no value.
    static constexpr const char* kItemNames[] = {
        "Category",       "Id",          "Title",           "Status",          "WindowId",
        "IconName",       "IconThemePath", "IconPixmap",    "OverlayIconName", "OverlayIconPixmap",
        "AttentionIconName", "AttentionIconPixmap", "AttentionMovieName", "ToolTip", "ItemIsMenu",
        "Menu"};
    // The same rule ties this list to write_menu_property.
    static constexpr const char* kMenuNames[] = {"Version", "TextDirection", "Status", "IconThemePath"};
    auto write = [&](Writer& w, std::string_view name) {
      return menu ? write_menu_property(w, name) : write_item_property(w, name);
    };
    DBusMessageIter it;
    const bool has_args = dbus_message_iter_init(call, &it);
    // The signature is matched before anything is read, because the readers check no types.
    if (method == "Get" && dbus_message_has_signature(call, "ss") && has_args) {
      const std::string interface = read_string(&it);
      const std::string name = read_string(&it);
      if (interface != own_interface) return reply_error(call, kInvalidArgs, "no such interface: " + interface);
      // Built by hand and not with reply_with, because only the writer knows whether the property
      // exists; if it does not, the half-made reply is dropped and an error goes out instead.
      DBusMessage* reply = dbus_message_new_method_return(call);
      if (reply == nullptr) return;
      DBusMessageIter out;
      dbus_message_iter_init_append(reply, &out);
      Writer w(&out);
      if (!write(w, name)) {
        dbus_message_unref(reply);
        return reply_error(call, kUnknownProperty, "no such property: " + name);
      }
      return send_and_free(reply);
    }
    if (method == "GetAll" && dbus_message_has_signature(call, "s") && has_args) {
      const std::string interface = read_string(&it);
      const bool own = interface == own_interface;
      return reply_with(call, [&](Writer& w) {
        w.container(DBUS_TYPE_ARRAY, "{sv}", [&](Writer& dict) {
          // GetAll for another interface gets an empty dictionary, whereas Get with a wrong
          // interface is an error.
          if (!own) return;
          auto add = [&](const char* name) {
            dict.container(DBUS_TYPE_DICT_ENTRY, nullptr, [&](Writer& e) {
              e.string(name);
              write(e, name);
            });
          };
          if (menu) {
            for (const char* name : kMenuNames) add(name);
          } else {
            for (const char* name : kItemNames) add(name);
          }
        });
      });
    }
    // Answered whatever its arguments are, so "Set" need not be in the list of known methods
    // below.
    if (method == "Set") return reply_error(call, kReadOnly, "the properties are read-only");
    static constexpr std::string_view kMethods[] = {"Get", "GetAll"};
    reply_unexpected(call, method, kMethods);
  }

  // --- the item ---

  void on_item_call(DBusMessage* call, std::string_view method) {
    // Two spellings of the same request, one with screen coordinates and one with a timestamp.
    // Neither value is used.
    if ((method == "SecondaryActivate" && dbus_message_has_signature(call, "ii")) ||
        (method == "XAyatanaSecondaryActivate" && dbus_message_has_signature(call, "u"))) {
      reply_empty(call);
      // activate_item_id is an id of the configuration, not a menu id on the bus, and goes to the
      // callback as it is; 0 means that no entry is chosen this way.
      if (config_.activate_item_id != 0 && config_.on_item) config_.on_item(config_.activate_item_id);
      return;
    }
    // Accepted and ignored, so that turning the wheel over the icon gives the host no error.
    if (method == "Scroll" && dbus_message_has_signature(call, "is")) return reply_empty(call);
    // The menu is the item's only answer to a click, drawn by the host from the Menu object.
    if (method == "Activate" || method == "ContextMenu") {
      return reply_error(call, kUnknownMethod, "the item is a menu");
    }
    static constexpr std::string_view kMethods[] = {"SecondaryActivate", "XAyatanaSecondaryActivate", "Scroll"};
    reply_unexpected(call, method, kMethods);
  }

  // --- the menu: the root is 0, entry i of the configuration is i + 1 ---

  int entry_count() const { return static_cast<int>(config_.menu.size()); }
  // The root counts as known here, while entry() gives null for it. With three entries the ids 0
  // to 3 are known, and 1 to 3 have an entry.
  bool known_id(dbus_int32_t id) const { return id >= 0 && id <= entry_count(); }
  const TrayMenuItem* entry(dbus_int32_t id) const {
    return id >= 1 && id <= entry_count() ? &config_.menu[static_cast<size_t>(id - 1)] : nullptr;
  }

  // The properties of menu item `id`, each a string: the root's, a separator's or an entry's.
  std::vector<std::pair<std::string_view, std::string>> menu_item_properties(dbus_int32_t id) const {
    // Null is taken to mean the root, so callers must have passed the id through known_id first;
    // an unknown id would be described as the root.
    const TrayMenuItem* item = entry(id);
    if (item == nullptr) return {{"children-display", "submenu"}};
    if (item->label.empty()) return {{"type", "separator"}};
    return {{"label", menu_label(item->label)}};
  }

  // The properties of menu item `id` as "a{sv}", only those in `names` unless it is empty.
  void write_menu_item_properties(Writer& w, dbus_int32_t id, const std::vector<std::string>& names) const {
    w.container(DBUS_TYPE_ARRAY, "{sv}", [&](Writer& dict) {
      for (const auto& property : menu_item_properties(id)) {
        // A filter can leave the dictionary empty: asking a separator for "label" gives no
        // property at all, and that is a valid answer.
        if (!names.empty() && std::find(names.begin(), names.end(), property.first) == names.end()) continue;
        dict.dict_entry(std::string(property.first), "s", [&](Writer& v) { v.string(property.second); });
      }
    });
  }

  // One "(ia{sv}av)" layout node; the root carries the entries when `depth` allows.
  void write_layout(Writer& w, dbus_int32_t id, dbus_int32_t depth, const std::vector<std::string>& names) const {
    // The menu is one level deep. Depth 0 gives the root alone and depth 1 the root with its
    // entries. A negative depth means no limit: it never equals 0 at the root, and the recursion
    // ends anyway because an entry has no children.
    w.container(DBUS_TYPE_STRUCT, nullptr, [&](Writer& node) {
      node.int32(id);
      write_menu_item_properties(node, id, names);
      node.container(DBUS_TYPE_ARRAY, "v", [&](Writer& children) {
        if (id != 0 || depth == 0) return;
        for (dbus_int32_t child = 1; child <= entry_count(); ++child) {
          // The children's array has variants as elements, so each node is wrapped in one that
          // names the node's own type.
          children.variant("(ia{sv}av)", [&](Writer& v) { write_layout(v, child, depth - 1, names); });
        }
      });
    });
  }

  // An event from the host on entry `id`; a click chooses the entry. False for an unknown id.
  bool take_event(dbus_int32_t id, std::string_view event) const {
    if (!known_id(id)) return false;
    const TrayMenuItem* item = entry(id);
    // Turns the bus id into the configuration's id. If the entries have the ids 10, 11 and 20, a
    // click on bus id 3 reaches menu[2] and reports 20. Separators and events other than a click
    // are accepted without effect.
    if (event == "clicked" && item != nullptr && !item->label.empty() && config_.on_item) config_.on_item(item->id);
    return true;
  }

  void on_menu_call(DBusMessage* call, std::string_view method) {
    DBusMessageIter it;
    dbus_message_iter_init(call, &it);
    if (method == "GetLayout" && dbus_message_has_signature(call, "iias")) {
      // One statement for each argument, because each read moves the iterator and the order must
      // be that of the message.
      const auto parent = read_basic<dbus_int32_t>(&it);
      const auto depth = read_basic<dbus_int32_t>(&it);
      const std::vector<std::string> names = read_string_array(&it);
      if (!known_id(parent)) return reply_error(call, kInvalidArgs, "unknown menu item " + std::to_string(parent));
      return reply_with(call, [&](Writer& w) {
        w.uint32(kLayoutRevision);
        write_layout(w, parent, depth, names);
      });
    }
    if (method == "GetGroupProperties" && dbus_message_has_signature(call, "aias")) {
      std::vector<dbus_int32_t> ids = read_int_array(&it);
      // read_int_array does not move past the array, so without this step the names would be read
      // from the ids and come out empty.
      dbus_message_iter_next(&it);
      const std::vector<std::string> names = read_string_array(&it);
      // An empty list asks for all items, and the root counts as one, so the loop starts at 0.
      if (ids.empty()) {
        for (dbus_int32_t id = 0; id <= entry_count(); ++id) ids.push_back(id);
      }
      return reply_with(call, [&](Writer& w) {
        w.container(DBUS_TYPE_ARRAY, "(ia{sv})", [&](Writer& list) {
          for (dbus_int32_t id : ids) {
            // Unknown ids are left out in silence; the answer carries the id with each set of
            // properties, so the caller can see which are missing.
            if (!known_id(id)) continue;
            list.container(DBUS_TYPE_STRUCT, nullptr, [&](Writer& s) {
              s.int32(id);
              write_menu_item_properties(s, id, names);
            });
          }
        });
      });
    }
    if (method == "GetProperty" && dbus_message_has_signature(call, "is")) {
      const auto id = read_basic<dbus_int32_t>(&it);
      const std::string name = read_string(&it);
      if (!known_id(id)) return reply_error(call, kInvalidArgs, "unknown menu item " + std::to_string(id));
      for (const auto& property : menu_item_properties(id)) {
        if (property.first != name) continue;
        return reply_with(call, [&](Writer& w) { w.variant("s", [&](Writer& v) { v.string(property.second); }); });
      }
      // Known item, but not this property, such as "label" on a separator. Properties at their
      // default are not filled in.
      return reply_error(call, kInvalidArgs, "menu item " + std::to_string(id) + " has no " + name);
    }
    if (method == "Event" && dbus_message_has_signature(call, "isvu")) {
      const auto id = read_basic<dbus_int32_t>(&it);
      const std::string event = read_string(&it);
      if (!known_id(id)) return reply_error(call, kInvalidArgs, "unknown menu item " + std::to_string(id));
      // The answer goes first: a choice may end the program.
      reply_empty(call);
      // reply_empty only queues the answer, and run() might not get to write it any more once the
      // callback has begun the shutdown. The flush blocks until it is written.
      dbus_connection_flush(connection_);
      take_event(id, event);
      return;
    }
    if (method == "EventGroup" && dbus_message_has_signature(call, "a(isvu)")) {
      // Events are collected first and carried out last, so that the answer, which lists the
      // unknown ids, can go out before any callback runs.
      std::vector<std::pair<dbus_int32_t, std::string>> events;
      std::vector<dbus_int32_t> unknown;
      DBusMessageIter list;
      dbus_message_iter_recurse(&it, &list);
      while (dbus_message_iter_get_arg_type(&list) == DBUS_TYPE_STRUCT) {
        DBusMessageIter fields;
        dbus_message_iter_recurse(&list, &fields);
        const auto id = read_basic<dbus_int32_t>(&fields);
        std::string event = read_string(&fields);
        if (known_id(id)) {
          events.emplace_back(id, std::move(event));
        } else {
          unknown.push_back(id);
        }
        dbus_message_iter_next(&list);
      }
      // The group fails as a whole only if none of its ids is known. With three entries, events
      // for 1 and 9 get the answer [9], and the one for 1 is still carried out.
      if (events.empty() && !unknown.empty()) return reply_error(call, kInvalidArgs, "no known menu item");
      reply_with(call, [&](Writer& w) {
        w.container(DBUS_TYPE_ARRAY, "i", [&](Writer& a) {
          for (dbus_int32_t id : unknown) a.int32(id);
        });
      });
      dbus_connection_flush(connection_);
      for (const auto& [id, event] : events) take_event(id, event);
      return;
    }
    if (method == "AboutToShow" && dbus_message_has_signature(call, "i")) {
      const auto id = read_basic<dbus_int32_t>(&it);
      if (!known_id(id)) return reply_error(call, kInvalidArgs, "unknown menu item " + std::to_string(id));
      // False means that the host need not fetch the layout again, which holds because the menu is
      // fixed.
      return reply_with(call, [](Writer& w) { w.boolean(false); });
    }
    if (method == "AboutToShowGroup" && dbus_message_has_signature(call, "ai")) {
      const std::vector<dbus_int32_t> ids = read_int_array(&it);
      return reply_with(call, [&](Writer& w) {
        // Two lists go out: the items that need an update, empty for the same reason as in
        // AboutToShow, then the ids that are unknown.
        w.container(DBUS_TYPE_ARRAY, "i", [](Writer&) {});
        w.container(DBUS_TYPE_ARRAY, "i", [&](Writer& a) {
          for (dbus_int32_t id : ids) {
            if (!known_id(id)) a.int32(id);
          }
        });
      });
    }
    static constexpr std::string_view kMethods[] = {"GetLayout", "GetGroupProperties", "GetProperty",    "Event",
                                                    "EventGroup", "AboutToShow",      "AboutToShowGroup"};
    reply_unexpected(call, method, kMethods);
  }

  // A call that matched no method: a known method with other arguments, or an unknown one.
  template <size_t N>
  void reply_unexpected(DBusMessage* call, std::string_view method, const std::string_view (&known)[N]) {
    // Tells a caller whether the name or the arguments were wrong: GetLayout called with "ii" gets
    // "GetLayout takes other arguments than ii", a name not in the list gets the unknown-method
    // error. The lists must therefore hold each method the caller handles by signature.
    if (std::find(std::begin(known), std::end(known), method) != std::end(known)) {
      return reply_error(call, kInvalidArgs,
                         std::string(method) + " takes other arguments than " + dbus_message_get_signature(call));
    }
    reply_error(call, kUnknownMethod, "no such method: " + std::string(method));
  }

  TrayShared& shared_;
  const TrayConfig& config_;
  // Not owned: tray_thread_main closes and releases it after the item is gone.
  DBusConnection* connection_;
  // Must stay declared before menu_path_, which is built from it; members are initialized in the
  // order of their declaration.
  const std::string item_path_;
  const std::string menu_path_;
  // The frame's width, sent as both sides of the pixmap.
  int icon_side_ = 0;
  std::vector<uint8_t> pixmap_;
  std::string icon_theme_path_;  // empty when the picture file could not be written
  // The watches libdbus has at present, enabled or not. They are changed from its callbacks, which
  // can also come while run() goes through its own copy.
  std::vector<DBusWatch*> watches_;
  // The registration waiting for the watcher's answer, if any (a reference of ours).
  DBusPendingCall* registration_ = nullptr;
};

// A private connection to the session bus named by DBUS_SESSION_BUS_ADDRESS (never an
// autolaunched bus); null, with the reason in `why`, when there is none.
DBusConnection* connect_session_bus(std::string& why) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') {
    why = "没有会话总线";
    return nullptr;
  }
  DBusError error;
  dbus_error_init(&error);
  // A private connection belongs to this thread alone, so it may be closed here without taking the
  // bus away from other users of libdbus in the process. Opening does not yet introduce it to the
  // bus; dbus_bus_register does, and before that no other call would be accepted.
  DBusConnection* connection = dbus_connection_open_private(address, &error);
  if (connection != nullptr && !dbus_bus_register(connection, &error)) {
    // A private connection has to be closed explicitly before its last reference goes.
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    connection = nullptr;
  }
  if (connection == nullptr) why = std::string("连不上会话总线：") + (error.message != nullptr ? error.message : "");
  dbus_error_free(&error);
  return connection;
}

void tray_thread_main(TrayShared* shared) {
  // Each way out of the thread ends here. The flags fall before `ended` is set, so once stop() has
  // seen the end, running() and icon_ready() are already false. The callback for readiness is not
  // called on this path; the owner has the flags.
  auto finish = [shared] {
    shared->ready.store(false);
    shared->running.store(false);
    std::lock_guard lock(shared->mu);
    shared->ended = true;
    shared->ended_cv.notify_all();
  };
  // Has to come before other libdbus use, so that its locks work if other threads use the library
  // too. Calling it again is allowed.
  dbus_threads_init_default();
  std::string why;
  DBusConnection* connection = shared->wake_fd >= 0 ? connect_session_bus(why) : nullptr;
  if (shared->wake_fd < 0) why = std::string("eventfd: ") + std::strerror(errno);
  if (connection == nullptr) {
    log_line_timestamped("托盘图标注册失败（" + why + "）");
    finish();
    return;
  }
  // With this on, libdbus would end the whole process when the session bus goes away. Off, the
  // loss arrives in on_signal as "Disconnected" and costs only the icon.
  dbus_connection_set_exit_on_disconnect(connection, FALSE);
  {
    // The item lives in its own block so that it is closed and destroyed while the connection
    // still exists.
    StatusNotifierItem item(*shared, connection);
    item.publish();
    shared->running.store(true);
    log_line("托盘图标已注册（StatusNotifierItem），等待通知区域");
    item.run();
    item.close();
  }
  dbus_connection_close(connection);
  dbus_connection_unref(connection);
  finish();
}

// The owner's handle on the tray thread. It touches neither libdbus nor the item, and works
// through the shared flags, the eventfd and the condition variable.
class StatusNotifierTray final : public Tray {
 public:
  explicit StatusNotifierTray(std::shared_ptr<TrayShared> shared) : shared_(std::move(shared)) {}
  // Waits up to 600 ms for the thread to leave the bus in order; a thread that takes longer is let
  // go and not waited for.
  ~StatusNotifierTray() override { stop(600); }

  Status start() {
    TrayShared* raw = shared_.get();
    // The closure holds its own reference, so the shared state stays valid even if this object is
    // gone before the thread has ended.
    std::shared_ptr<TrayShared> keep = shared_;
    JX_ASSIGN_OR_RETURN(thread_, spawn_thread("jx-tray", [raw, keep] { tray_thread_main(raw); }));
    // Success means only that the thread was started. Whether the bus could be reached shows later
    // in running(), and a failure there is only logged.
    return Ok{};
  }
  bool running() const override { return shared_->running.load(); }
  bool icon_ready() const override { return shared_->ready.load(); }

  // Asks the thread to end and waits up to `limit_ms`; false means that it was still busy. Call it
  // from another thread than "jx-tray": inside one of the tray's callbacks it would use up the
  // whole limit, because the thread cannot finish before the callback returns.
  bool stop(int64_t limit_ms) override {
    if (!thread_.joinable()) return true;
    shared_->quit_asked.store(true);
    const uint64_t one = 1;
    // The eventfd keeps its count, so the wake-up is not lost if the thread has just checked the
    // flag and not yet reached poll: that poll then returns at once.
    if (shared_->wake_fd >= 0) (void)!write(shared_->wake_fd, &one, sizeof one);
    std::unique_lock lock(shared_->mu);
    // A negative limit counts as 0 and only looks whether the thread has ended. The condition is
    // checked before waiting, so an end that came earlier is not missed.
    const bool ended = shared_->ended_cv.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(limit_ms, 0)),
                                                  [this] { return shared_->ended; });
    // Released before joining, so the lock is not held while the thread finishes its last steps,
    // which include letting go of this same mutex.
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

// Returns as soon as the thread runs, without waiting for the bus or the watcher. The
// configuration's callbacks are called from that thread, so they must be fit for it.
Result<std::unique_ptr<Tray>> create_status_notifier_tray(TrayConfig config) {
  auto shared = std::make_shared<TrayShared>();
  shared->config = std::move(config);
  auto tray = std::make_unique<StatusNotifierTray>(shared);
  JX_TRY(tray->start());
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace jx
