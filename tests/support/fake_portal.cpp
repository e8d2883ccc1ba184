/*
 * Runs a private D-Bus daemon as a child process and, on a thread of its own, serves the colour
 * scheme there as a desktop portal would. The daemon prints its address into a pipe, and a caller
 * passes that address to the portal, so the bus has to be up first. The portal object and its
 * thread communicate through shared atomics. Reads are answered in a message filter, while a
 * change is a flag that the thread's loop turns into a signal.
 */
#include "support/fake_portal.h"

#include <dbus/dbus.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace jx::testing {
namespace {

constexpr char kInterface[] = "org.freedesktop.portal.Settings";
constexpr char kPath[] = "/org/freedesktop/portal/desktop";

struct PortalState {
  std::shared_ptr<std::atomic<uint32_t>> scheme;
  std::shared_ptr<std::atomic<int>> reads;
};

// Appends v(v(u)), the shape newer portals answer Read with.
void append_scheme(DBusMessage* message, uint32_t scheme) {
  // Containers close innermost first; a scheme of 1 goes out as variant(variant(uint32 1)).
  DBusMessageIter it;
  DBusMessageIter outer;
  DBusMessageIter inner;
  dbus_message_iter_init_append(message, &it);
  dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "v", &outer);
  dbus_message_iter_open_container(&outer, DBUS_TYPE_VARIANT, "u", &inner);
  dbus_uint32_t value = scheme;
  dbus_message_iter_append_basic(&inner, DBUS_TYPE_UINT32, &value);
  dbus_message_iter_close_container(&outer, &inner);
  dbus_message_iter_close_container(&it, &outer);
}

DBusHandlerResult on_call(DBusConnection* connection, DBusMessage* message, void* data) {
  // Leaves any other message to libdbus's default handling.
  if (!dbus_message_is_method_call(message, kInterface, "Read")) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  auto* state = static_cast<PortalState*>(data);
  const char* name_space = nullptr;
  const char* key = nullptr;
  DBusMessage* reply = nullptr;
  if (dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name_space, DBUS_TYPE_STRING, &key,
                            DBUS_TYPE_INVALID) &&
      std::strcmp(name_space, "org.freedesktop.appearance") == 0 && std::strcmp(key, "color-scheme") == 0) {
    reply = dbus_message_new_method_return(message);
    append_scheme(reply, state->scheme->load());
  } else {
    reply = dbus_message_new_error(message, "org.freedesktop.portal.Error.NotFound", "no such key");
  }
  // Counted before the answer leaves: a caller holding the answer finds its read counted.
  ++*state->reads;
  dbus_connection_send(connection, reply, nullptr);
  dbus_message_unref(reply);
  return DBUS_HANDLER_RESULT_HANDLED;
}

// The signal wraps the value in one variant, v(u), where a Read reply has two.
void emit_change(DBusConnection* connection, uint32_t scheme) {
  DBusMessage* signal = dbus_message_new_signal(kPath, kInterface, "SettingChanged");
  const char* name_space = "org.freedesktop.appearance";
  const char* key = "color-scheme";
  dbus_message_append_args(signal, DBUS_TYPE_STRING, &name_space, DBUS_TYPE_STRING, &key, DBUS_TYPE_INVALID);
  DBusMessageIter it;
  DBusMessageIter value_it;
  dbus_message_iter_init_append(signal, &it);
  dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "u", &value_it);
  dbus_uint32_t value = scheme;
  dbus_message_iter_append_basic(&value_it, DBUS_TYPE_UINT32, &value);
  dbus_message_iter_close_container(&it, &value_it);
  dbus_connection_send(connection, signal, nullptr);
  dbus_connection_flush(connection);
  dbus_message_unref(signal);
}

}  // namespace

PrivateSessionBus::PrivateSessionBus() {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    // The copy on descriptor 1 lacks close-on-exec, so the daemon keeps it as stdout while the
    // original pipe ends close at exec.
    dup2(pipe_fds[1], 1);
    execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
           static_cast<char*>(nullptr));
    // Reached only when exec fails; the parent then reads end of file and the address stays empty.
    _exit(127);
  }
  // While the parent held this write end, the read loop below would never see end of file from a
  // child that died without printing.
  close(pipe_fds[1]);
  std::string line;
  char c = 0;
  while (pid_ > 0 && read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(pipe_fds[0]);
  address_ = line;
}

PrivateSessionBus::~PrivateSessionBus() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

FakeSettingsPortal::FakeSettingsPortal(const std::string& bus_address, uint32_t scheme)
    : scheme_(std::make_shared<std::atomic<uint32_t>>(scheme)) {
  dbus_threads_init_default();
  thread_ = spawn_thread("test-portal", [address = bus_address, stop = stop_, owned = owned_, emit = emit_,
                                         state = PortalState{scheme_, reads_}]() mutable {
    DBusConnection* connection = dbus_connection_open_private(address.c_str(), nullptr);
    if (connection == nullptr) return;
    // With DO_NOT_QUEUE a name already taken fails at once; the thread then returns and ok() stays
    // false.
    if (!dbus_bus_register(connection, nullptr) ||
        dbus_bus_request_name(connection, "org.freedesktop.portal.Desktop", DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr) !=
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
      dbus_connection_close(connection);
      dbus_connection_unref(connection);
      return;
    }
    dbus_connection_add_filter(connection, on_call, &state, nullptr);
    owned->store(true);
    // Each turn waits at most 50 ms for traffic, so stop and change requests are noticed soon.
    // Changes to 1 and then 2 within one turn give a single signal carrying 2.
    while (!stop->load() && dbus_connection_read_write_dispatch(connection, 50)) {
      if (emit->exchange(false)) emit_change(connection, state.scheme->load());
    }
    dbus_connection_remove_filter(connection, on_call, &state);
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
  }).value();
}

FakeSettingsPortal::~FakeSettingsPortal() {
  stop_->store(true);
  thread_.join();
}

void FakeSettingsPortal::set_scheme(uint32_t scheme) {
  // The value is stored before the flag, so the loop that takes the flag loads this value or a
  // later one.
  scheme_->store(scheme);
  emit_->store(true);
}

}  // namespace jx::testing
