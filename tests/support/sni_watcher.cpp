/*
 * Starts a private dbus-daemon, puts a tray-item watcher on it, and reads and drives the
 * registered items over D-Bus. A watcher's GLib loop runs on its own thread, where incoming calls
 * add to or list the items in State under its mutex; items() reads the same list from the test's
 * thread. Outgoing requests are synchronous GDBus calls on the caller's thread, through helpers
 * that the watcher and the client share. The bus has to be started first, because both connect by
 * its address.
 */
#include "support/sni_watcher.h"

#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "support/eventually.h"

extern char** environ;

namespace jx::testing {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// Parsed in SniWatcher::start(), which registers its first and only interface. GDBus checks
// incoming calls against it, so a method or property has to be declared here to reach the handlers
// below.
constexpr const char* kWatcherXml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Takes ownership of `error`: the message is copied into the result before the GError is freed, so
// a caller must not touch its pointer afterwards.
Error gerror_text(GError* error) {
  Error e{error != nullptr ? error->message : "D-Bus call failed"};
  if (error != nullptr) g_error_free(error);
  return e;
}

// True once something accepts connections on the socket at `path`. The daemon's socket file
// shows when it binds the socket, a moment before it listens on it; on a loaded machine that
// moment is long enough for a client to be refused.
bool accepts_connections(const std::string& path) {
  sockaddr_un address{};
  // sun_path must hold the path and its terminating zero, so a path exactly as long as the array
  // is refused too; the copy below takes size() + 1 bytes.
  if (path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool accepted = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return accepted;
}

}  // namespace

Result<std::unique_ptr<SessionBus>> SessionBus::start(const std::vector<std::string>& environment) {
  char pattern[] = "/tmp/jx-bus-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return Error{"mkdtemp failed"};
  const std::string dir = pattern;
  const std::string address = "unix:path=" + dir + "/bus";
  const std::string listen = "--address=" + address;
  // With --nofork the process forked below stays the daemon itself, so its pid is the one to poll,
  // signal and reap.
  std::vector<std::string> args = {"dbus-daemon", "--session", "--nofork", "--nopidfile", listen};
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, so that vector must not change before the exec.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The caller's entries come before the inherited ones and duplicates stay: with "HOME=/a" given
  // and "HOME=/b" inherited, a lookup that takes the first match, as glibc's getenv does, finds
  // /a.
  std::vector<std::string> env_texts = environment;
  for (char** e = environ; *e != nullptr; ++e) env_texts.emplace_back(*e);
  // Built before the fork: in a process with several threads, POSIX allows the child just
  // async-signal-safe functions until it execs, and allocating memory is not one of them.
  std::vector<char*> envp;
  for (std::string& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  // The daemon ends with the test process, also when the test is killed before the bus's
  // destructor runs.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return Error{std::string("fork: ") + std::strerror(errno)};
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then no signal would come; a changed
    // parent pid shows that, and the child ends itself.
    if (getppid() != parent) _exit(126);
    // The program is looked up in this process's own PATH; `envp` is what the daemon sees once it
    // runs.
    execvpe("dbus-daemon", argv.data(), envp.data());
    _exit(127);
  }
  // From here the object owns the process and the folder, so the failure returns below clean up
  // both through its destructor.
  auto bus = std::unique_ptr<SessionBus>(new SessionBus(pid, dir, address));
  int status = 0;
  bool ended = false;
  // The poll also succeeds when the daemon has exited, which saves waiting out the time limit;
  // `ended` is then tested again to tell that case from a daemon that accepts connections.
  if (!eventually([&] {
        // A child can be reaped once, and a later waitpid would return -1. `ended` keeps the first
        // result and, by short circuit, prevents further calls.
        ended = ended || waitpid(pid, &status, WNOHANG) == pid;
        return ended || accepts_connections(dir + "/bus");
      }) ||
      ended) {
    if (ended) {
      // The process is already reaped and its pid may be given to another one; -1 keeps the
      // destructor from signalling it.
      bus->pid_ = -1;
      if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return Error{"dbus-daemon is not installed", ErrorKind::kNotFound};
    }
    return Error{"dbus-daemon did not start"};
  }
  return bus;
}

SessionBus::~SessionBus() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Waiting for the exit leaves no zombie and makes sure the daemon is gone before its folder is
    // removed.
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Holds what the loop thread and the callbacks reach. They keep its raw address, so it must stay
// in one place on the heap until the thread is joined; moving the unique_ptr does not move it.
// Member order matters, since `loop` is built from `context`.
struct SniWatcher::State {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* info = nullptr;
  guint object_id = 0;
  guint owner_id = 0;
  std::thread thread;
  mutable std::mutex mu;
  std::vector<SniItem> items;  // guarded by mu
  bool name_owned = false;     // guarded by mu

  ~State() {
    // There is no thread if start() failed before creating it. Otherwise the loop is stopped and
    // joined first, so that no callback uses this State while the rest is torn down.
    if (thread.joinable()) {
      g_main_loop_quit(loop);
      thread.join();
    }
    if (connection != nullptr) {
      // An id of 0 marks a step that start() did not reach. The name and the object are given up
      // while their connection is still open.
      if (owner_id != 0) g_bus_unown_name(owner_id);
      if (object_id != 0) g_dbus_connection_unregister_object(connection, object_id);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    if (info != nullptr) g_dbus_node_info_unref(info);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

namespace {

void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<SniWatcher::State*>(data);
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    SniItem item;
    // A leading slash means the item sent just its object path, so the bus name is the caller's:
    // "/Item" from ":1.5" gives {":1.5", "/Item"}. Other text is taken as a bus name: "org.x.Tray"
    // gives {"org.x.Tray", "/StatusNotifierItem"}.
    if (service[0] == '/') {
      item = {sender, service};
    } else {
      item = {service, "/StatusNotifierItem"};
    }
    {
      std::lock_guard lock(state->mu);
      // Each registration is appended without a search, so an item that registers twice is listed
      // twice.
      state->items.push_back(item);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  // Host registrations end here with an empty reply and leave no record, since
  // IsStatusNotifierHostRegistered is answered with true regardless.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                      gpointer data) {
  auto* state = static_cast<SniWatcher::State*>(data);
  if (std::strcmp(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (std::strcmp(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder builder;
  // The explicit type keeps the result a valid "as" even when no item has registered.
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  std::lock_guard lock(state->mu);
  // No separator is added, because the path brings its own slash: ":1.5" and "/Item" become
  // ":1.5/Item".
  for (const SniItem& item : state->items) g_variant_builder_add(&builder, "s", (item.bus_name + item.path).c_str());
  return g_variant_builder_end(&builder);
}

const GDBusInterfaceVTable kVtable = {on_method, on_property, nullptr, {}};

}  // namespace

SniWatcher::SniWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here, where State is complete: the unique_ptr needs the full type to delete it.
SniWatcher::~SniWatcher() = default;

Result<std::unique_ptr<SniWatcher>> SniWatcher::start(const std::string& bus_address) {
  auto state = std::make_unique<State>();
  State* s = state.get();
  GError* error = nullptr;
  // GDBus dispatches the callbacks of what is set up under this context in it, and so on the loop
  // thread. Each return before the final pop has to pop it too, or the caller's thread would keep
  // it as its default.
  g_main_context_push_thread_default(s->context);
  s->connection = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  // On failure `state` goes out of scope, and its destructor releases what has been set up so far.
  if (s->connection == nullptr) {
    g_main_context_pop_thread_default(s->context);
    return gerror_text(error);
  }
  s->info = g_dbus_node_info_new_for_xml(kWatcherXml, &error);
  if (s->info == nullptr) {
    g_main_context_pop_thread_default(s->context);
    return gerror_text(error);
  }
  // The object is exported before the name is requested, so whoever sees the name taken finds the
  // object there.
  s->object_id = g_dbus_connection_register_object(s->connection, "/StatusNotifierWatcher", s->info->interfaces[0],
                                                   &kVtable, s, nullptr, &error);
  if (s->object_id == 0) {
    g_main_context_pop_thread_default(s->context);
    return gerror_text(error);
  }
  // Without flags, a name that another connection holds puts this one in the queue: the handler
  // does not run meanwhile, and the wait below ends in an error.
  s->owner_id = g_bus_own_name_on_connection(
      s->connection, kWatcherName, G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto* st = static_cast<State*>(data);
        std::lock_guard lock(st->mu);
        st->name_owned = true;
      },
      nullptr, s, nullptr);
  g_main_context_pop_thread_default(s->context);
  // Nothing dispatches the context until this thread runs the loop, so the name handler can run
  // only from here on.
  s->thread = std::thread([s] {
    g_main_context_push_thread_default(s->context);
    g_main_loop_run(s->loop);
    g_main_context_pop_thread_default(s->context);
  });
  if (!eventually([s] {
        std::lock_guard lock(s->mu);
        return s->name_owned;
      })) {
    return Error{"the watcher did not get its name"};
  }
  return std::unique_ptr<SniWatcher>(new SniWatcher(std::move(state)));
}

std::vector<SniItem> SniWatcher::items() const {
  std::lock_guard lock(state_->mu);
  return state_->items;
}

namespace {

Result<std::string> menu_path(GDBusConnection* connection, const SniItem& item) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, item.bus_name.c_str(), item.path.c_str(),
                                                "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) return gerror_text(error);
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // The string lies inside `value`, so it is copied before the references are dropped.
  std::string path = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  return path;
}

}  // namespace

namespace {

Result<std::vector<SniMenuEntry>> read_menu(GDBusConnection* connection, const SniItem& item) {
  JX_ASSIGN_OR_RETURN(std::string path, menu_path(connection, item));
  GError* error = nullptr;
  const gchar* no_names[] = {nullptr};
  // Parent 0 is the root, depth -1 asks for the whole tree, and the empty name list asks for all
  // properties. The reply is a revision followed by the root node as (id, properties, children).
  GVariant* reply = g_dbus_connection_call_sync(
      connection, item.bus_name.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii^as)", 0, -1, no_names), G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &error);
  if (reply == nullptr) return gerror_text(error);
  std::vector<SniMenuEntry> entries;
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // The elements of an "av" array are variants, so each node has to be unboxed before its fields
    // can be read.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    SniMenuEntry entry;
    GVariant* properties = nullptr;
    // The null skips the node's own children, so submenus are not descended into. `@` hands out
    // the dictionary as a new reference, released at the end of the pass.
    g_variant_get(child, "(i@a{sv}av)", &entry.id, &properties, nullptr);
    const gchar* text = nullptr;
    if (g_variant_lookup(properties, "label", "&s", &text)) entry.label = text;
    const gchar* type = nullptr;
    if (g_variant_lookup(properties, "type", "&s", &type)) entry.separator = std::strcmp(type, "separator") == 0;
    gboolean visible = TRUE;
    const bool has_visible = g_variant_lookup(properties, "visible", "b", &visible);
    // A node without "visible" counts as shown: {"label": "Quit"} is kept, and the same with
    // "visible" false is dropped.
    if (!has_visible || visible) entries.push_back(entry);
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

Status click_entry(GDBusConnection* connection, const SniItem& item, const std::string& label) {
  // The menu is read afresh for each click, so the id is the one the item reports now, and a
  // hidden entry cannot be clicked.
  JX_ASSIGN_OR_RETURN(std::vector<SniMenuEntry> entries, read_menu(connection, item));
  JX_ASSIGN_OR_RETURN(std::string path, menu_path(connection, item));
  for (const SniMenuEntry& entry : entries) {
    // The first match wins: with entries 3 "Open", 5 "Quit" and 8 "Quit", the label "Quit" clicks
    // 5.
    if (entry.label != label) continue;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, item.bus_name.c_str(), path.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, &error);
    if (reply == nullptr) return gerror_text(error);
    g_variant_unref(reply);
    return Ok{};
  }
  return Error{"no menu entry " + label};
}

Status activate(GDBusConnection* connection, const SniItem& item) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, item.bus_name.c_str(), item.path.c_str(),
                                                "org.kde.StatusNotifierItem", "SecondaryActivate",
                                                g_variant_new("(ii)", 0, 0), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                                nullptr, &error);
  if (reply == nullptr) return gerror_text(error);
  g_variant_unref(reply);
  return Ok{};
}

Result<std::string> call_text(GDBusConnection* connection, const SniItem& item, bool on_menu,
                              const std::string& interface, const std::string& method, const std::string& arguments) {
  std::string path = item.path;
  if (on_menu) {
    JX_ASSIGN_OR_RETURN(path, menu_path(connection, item));
  }
  GError* error = nullptr;
  // No type is given, so it is inferred from the text. The text has to be a tuple, as D-Bus
  // arguments are, and an empty array needs its type spelled out.
  GVariant* parameters = g_variant_parse(nullptr, arguments.c_str(), nullptr, nullptr, &error);
  if (parameters == nullptr) return gerror_text(error);
  GVariant* reply = g_dbus_connection_call_sync(connection, item.bus_name.c_str(), path.c_str(), interface.c_str(),
                                                method.c_str(), parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                                nullptr, &error);
  if (reply == nullptr) {
    // The error's name has to be read before gerror_text frees the error. A failure that did not
    // come from the peer has no such name, and the text then starts with ": ".
    gchar* name = error != nullptr ? g_dbus_error_get_remote_error(error) : nullptr;
    const std::string remote = name != nullptr ? name : "";
    g_free(name);
    return Error{remote + ": " + gerror_text(error).text};
  }
  // TRUE adds type annotations where the text alone would be ambiguous: a lone unsigned 1 prints
  // as "(uint32 1,)".
  gchar* printed = g_variant_print(reply, TRUE);
  std::string text = printed;
  g_free(printed);
  g_variant_unref(reply);
  return text;
}

}  // namespace

Result<std::vector<SniMenuEntry>> SniWatcher::menu(const SniItem& item) { return read_menu(state_->connection, item); }
Status SniWatcher::click(const SniItem& item, const std::string& label) {
  return click_entry(state_->connection, item, label);
}
Status SniWatcher::secondary_activate(const SniItem& item) { return activate(state_->connection, item); }
Status SniWatcher::send_signal(const std::string& destination, const std::string& path, const std::string& interface,
                               const std::string& member, const std::string& arguments) {
  GError* error = nullptr;
  GVariant* parameters = g_variant_parse(nullptr, arguments.c_str(), nullptr, nullptr, &error);
  if (parameters == nullptr) return gerror_text(error);
  // Success means that the signal was queued on the connection, not that the destination has
  // received it.
  if (!g_dbus_connection_emit_signal(state_->connection, destination.c_str(), path.c_str(), interface.c_str(),
                                     member.c_str(), parameters, &error)) {
    return gerror_text(error);
  }
  return Ok{};
}

Result<std::string> SniWatcher::call(const SniItem& item, bool on_menu, const std::string& interface,
                                     const std::string& method, const std::string& arguments) {
  return call_text(state_->connection, item, on_menu, interface, method, arguments);
}

Result<std::unique_ptr<SniClient>> SniClient::connect(const std::string& bus_address) {
  GError* error = nullptr;
  // No context or thread is set up, because the client makes synchronous calls and registers no
  // callbacks.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) return gerror_text(error);
  return std::unique_ptr<SniClient>(new SniClient(connection));
}

SniClient::~SniClient() {
  auto* connection = static_cast<GDBusConnection*>(connection_);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
}

bool SniClient::name_has_owner(const std::string& name) {
  GVariant* reply = g_dbus_connection_call_sync(static_cast<GDBusConnection*>(connection_), "org.freedesktop.DBus",
                                                "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  // A failed call counts as "no owner", so false does not prove that the bus answered.
  if (reply == nullptr) return false;
  // GVariant writes a gboolean, which is an int, so a C++ bool must not be passed here.
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

std::vector<SniItem> SniClient::watcher_items() {
  GVariant* reply = g_dbus_connection_call_sync(
      static_cast<GDBusConnection*>(connection_), kWatcherName, "/StatusNotifierWatcher",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  std::vector<SniItem> items;
  if (reply == nullptr) return items;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  GVariantIter iter;
  g_variant_iter_init(&iter, value);
  const gchar* entry = nullptr;
  // "&s" lends a pointer into `value`, so nothing is freed per entry and `value` must outlive the
  // loop.
  while (g_variant_iter_next(&iter, "&s", &entry)) {
    // "<bus name>/<object path>", or a bare bus name for the default path.
    const std::string text = entry;
    // A bus name cannot contain a slash, so the first one starts the path: ":1.5/Item" gives
    // {":1.5", "/Item"}.
    const size_t slash = text.find('/');
    if (slash == std::string::npos) {
      items.push_back({text, "/StatusNotifierItem"});
    } else {
      items.push_back({text.substr(0, slash), text.substr(slash)});
    }
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return items;
}

Result<std::vector<SniMenuEntry>> SniClient::menu(const SniItem& item) {
  return read_menu(static_cast<GDBusConnection*>(connection_), item);
}
Status SniClient::click(const SniItem& item, const std::string& label) {
  return click_entry(static_cast<GDBusConnection*>(connection_), item, label);
}
Status SniClient::secondary_activate(const SniItem& item) {
  return activate(static_cast<GDBusConnection*>(connection_), item);
}

}  // namespace jx::testing
