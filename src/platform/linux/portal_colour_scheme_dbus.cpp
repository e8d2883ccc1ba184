// The settings portal over libdbus: a private bus connection owned by "jx-portal-theme", one
// Read call and a filter for SettingChanged.

#include <dbus/dbus.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/log.h"
#include "platform/portal_colour_scheme.h"

namespace jx {
namespace {

// Keeps a shared dark/light answer in step with the desktop's colour-scheme setting.
// ColourSchemeWatch::start gives a thread copies of the shared atomics and the callback. That
// thread runs watch, which subscribes to changes before asking for the current value, then
// dispatches messages until the stop flag is set or the bus goes away. The Read reply and later
// signals both pass through scheme_value into WatchState::publish, so the callback runs on the
// watching thread. The destructor sets the flag and joins.
constexpr char kPortalService[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kSettingsInterface[] = "org.freedesktop.portal.Settings";
constexpr int kReadTimeoutMs = 2000;
constexpr int kWaitSliceMs = 200;

struct WatchState {
  std::shared_ptr<std::atomic<bool>> dark;
  std::shared_ptr<std::atomic<bool>> answered;
  std::function<void()> on_change;

  // The first answer is reported even when it changes nothing: with dark at false, publish(false)
  // calls on_change, a second publish(false) does not, and publish(true) does again. dark is
  // stored before answered, so a reader that sees answered set also finds a published value.
  void publish(bool is_dark) {
    const bool before = dark->exchange(is_dark);
    const bool first = !answered->exchange(true);
    if ((first || before != is_dark) && on_change) on_change();
  }
};

// The number inside `it`, through any depth of variants (Read answers v, older portals v of v).
std::optional<uint32_t> scheme_value(DBusMessageIter it) {
  // The bound stops endless nesting: a number inside two variants is read at depth 2, one inside
  // three at depth 3, and one inside four gives none.
  for (int depth = 0; depth < 4; ++depth) {
    const int type = dbus_message_iter_get_arg_type(&it);
    if (type == DBUS_TYPE_VARIANT) {
      DBusMessageIter inner;
      dbus_message_iter_recurse(&it, &inner);
      it = inner;
      continue;
    }
    if (type == DBUS_TYPE_UINT32) {
      dbus_uint32_t value = 0;
      dbus_message_iter_get_basic(&it, &value);
      return value;
    }
    if (type == DBUS_TYPE_INT32) {
      dbus_int32_t value = 0;
      dbus_message_iter_get_basic(&it, &value);
      if (value < 0) return std::nullopt;
      return static_cast<uint32_t>(value);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Copies the text, which belongs to the message, and steps on to the next argument. When the
// argument is not a string the iterator stays where it was.
std::optional<std::string> next_string(DBusMessageIter* it) {
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_STRING) return std::nullopt;
  const char* text = nullptr;
  dbus_message_iter_get_basic(it, &text);
  dbus_message_iter_next(it);
  return std::string(text != nullptr ? text : "");
}

DBusHandlerResult on_message(DBusConnection*, DBusMessage* message, void* data) {
  if (!dbus_message_is_signal(message, kSettingsInterface, "SettingChanged")) {
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  DBusMessageIter it;
  if (!dbus_message_iter_init(message, &it)) return DBUS_HANDLER_RESULT_HANDLED;
  const std::optional<std::string> name_space = next_string(&it);
  const std::optional<std::string> key = next_string(&it);
  // The match rule selects only the namespace, so other keys of it arrive here too. A missing
  // argument is an empty optional, which equals neither name.
  if (name_space != kAppearanceNamespace || key != kColourSchemeKey) return DBUS_HANDLER_RESULT_HANDLED;
  const std::optional<uint32_t> value = scheme_value(it);
  // Only 1 counts as dark; any other number, or a value that cannot be read, publishes light.
  static_cast<WatchState*>(data)->publish(value == 1u);
  return DBUS_HANDLER_RESULT_HANDLED;
}

// A private connection to `address`, or to the session bus named by DBUS_SESSION_BUS_ADDRESS
// when `address` is empty (never an autolaunched bus).
DBusConnection* connect_bus(std::string address) {
  if (address.empty()) {
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (session == nullptr || *session == '\0') {
      log_line("系统深浅色：没有会话总线，按浅色");
      return nullptr;
    }
    address = session;
  }
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
  // A connection opened by address must register with the bus before it can use it. On failure it
  // is closed as well as released, as a private connection requires.
  if (connection != nullptr && !dbus_bus_register(connection, &error)) {
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    connection = nullptr;
  }
  if (connection == nullptr) {
    log_line(std::string("系统深浅色：连不上会话总线（") + (error.message != nullptr ? error.message : "") + "），按浅色");
  }
  dbus_error_free(&error);
  return connection;
}

// The caller owns the returned pending call; null means that no reply will come.
DBusPendingCall* send_read(DBusConnection* connection) {
  DBusMessage* call = dbus_message_new_method_call(kPortalService, kPortalPath, kSettingsInterface, "Read");
  if (call == nullptr) return nullptr;
  const std::string name_space(kAppearanceNamespace);
  const std::string key(kColourSchemeKey);
  const char* name_space_text = name_space.c_str();
  const char* key_text = key.c_str();
  DBusPendingCall* pending = nullptr;
  if (dbus_message_append_args(call, DBUS_TYPE_STRING, &name_space_text, DBUS_TYPE_STRING, &key_text,
                               DBUS_TYPE_INVALID)) {
    dbus_connection_send_with_reply(connection, call, &pending, kReadTimeoutMs);
  }
  dbus_message_unref(call);
  return pending;
}

void take_read_reply(DBusPendingCall* pending, WatchState& state) {
  // Stealing passes the reply's ownership to this function, hence the unref at the end.
  DBusMessage* reply = dbus_pending_call_steal_reply(pending);
  if (reply == nullptr) return;
  if (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN) {
    DBusMessageIter it;
    if (dbus_message_iter_init(reply, &it)) state.publish(scheme_value(it) == 1u);
  }
  // An error (no portal, unknown key) leaves the light default.
  dbus_message_unref(reply);
}

void watch(const std::string& address, const StopFlag& stop, WatchState state) {
  dbus_threads_init_default();
  DBusConnection* connection = connect_bus(address);
  if (connection == nullptr) return;
  dbus_connection_set_exit_on_disconnect(connection, FALSE);
  // Without an error argument this does not wait for the bus to confirm the rule. Rule and filter
  // come before the Read, so a change made in between is not missed.
  dbus_bus_add_match(connection,
                     "type='signal',interface='org.freedesktop.portal.Settings',member='SettingChanged',"
                     "arg0='org.freedesktop.appearance'",
                     nullptr);
  dbus_connection_add_filter(connection, on_message, &state, nullptr);
  DBusPendingCall* pending = send_read(connection);
  while (!stop->load()) {
    if (!dbus_connection_read_write_dispatch(connection, kWaitSliceMs)) break;  // the bus went away
    if (pending != nullptr && dbus_pending_call_get_completed(pending)) {
      take_read_reply(pending, state);
      dbus_pending_call_unref(pending);
      pending = nullptr;
    }
  }
  if (pending != nullptr) {
    dbus_pending_call_cancel(pending);
    dbus_pending_call_unref(pending);
  }
  // The filter holds a pointer to this function's own state, so it goes before the function
  // returns.
  dbus_connection_remove_filter(connection, on_message, &state);
  dbus_connection_close(connection);
  dbus_connection_unref(connection);
}

}  // namespace

std::unique_ptr<ColourSchemeWatch> ColourSchemeWatch::start(std::string bus_address, std::function<void()> on_change) {
  std::unique_ptr<ColourSchemeWatch> watcher(new ColourSchemeWatch());
  WatchState state{watcher->dark_, watcher->answered_, std::move(on_change)};
  // The thread captures shared pointers, not the watcher itself. on_change may run before start
  // returns.
  Result<JoinHandle> thread = spawn_thread("jx-portal-theme", [address = std::move(bus_address), stop = watcher->stop_,
                                                                 state = std::move(state)]() mutable {
    watch(address, stop, std::move(state));
  });
  // Without its thread the watch never answers: the caller keeps its own scheme.
  if (thread.ok()) {
    watcher->thread_ = std::move(thread).value();
  } else {
    log_line("系统配色监视线程启动失败：" + thread.error().text);
  }
  return watcher;
}

ColourSchemeWatch::~ColourSchemeWatch() {
  // The loop sees the flag only between dispatches, so the join can last about one wait slice,
  // plus any callback under way. Destroying the watch from inside on_change would make the thread
  // wait for itself.
  stop_->store(true);
  thread_.join();
}

}  // namespace jx
