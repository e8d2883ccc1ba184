/*
 * Gives the tests a private D-Bus session bus and a GNOME keyring that keeps its files below a
 * temporary home. The constructor first points the environment of the whole process at that home
 * and then starts the bus and the keyring daemon, which inherit it. The bus address goes into the
 * environment as well, so libsecret calls in this process reach the private keyring. A restart
 * ends both daemons and starts them again on the same home.
 */
#include "services/account_keyring_fixture.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "support/eventually.h"

extern char** environ;

namespace jx::testing {
namespace {

// Returns the child's pid, or -1 when it could not be started. A descriptor below 0 is left out;
// the duplicated ones stay open in the child although the originals close on exec.
pid_t spawn(std::vector<std::string> args, int stdin_fd, int fd3) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
  if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&actions, null_fd, STDOUT_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(null_fd);
  return rc == 0 ? pid : -1;
}

void end(pid_t pid) {
  // A pid of -1 stands for no child. Passed to kill, it would signal every process this one may
  // signal.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // waitpid with WNOHANG gives 0 while the child still runs and its pid once it has ended and been
  // reaped. After 5 s without that the child is killed.
  if (!eventually([pid] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 5'000)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

}  // namespace

Keyring::Keyring() {
  home_ = dir_.path() / "home";
  std::filesystem::create_directories(home_);
  const std::filesystem::path run = dir_.path() / "run";
  std::filesystem::create_directories(run);
  ::chmod(run.c_str(), 0700);
  ::setenv("HOME", home_.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
  ::unsetenv("DISPLAY");
  ready_ = start();
}

Keyring::~Keyring() { stop(); }

bool Keyring::restart() {
  stop();
  ready_ = start();
  return ready_;
}

bool Keyring::start() {
  int address_pipe[2];
  if (::pipe2(address_pipe, O_CLOEXEC) != 0) return false;
  bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, -1, address_pipe[1]);
  ::close(address_pipe[1]);
  // The parent's copy of the write end is closed by now, so a bus that dies before printing gives
  // an end of file and an empty address instead of a read that blocks.
  std::string address;
  char c;
  while (::read(address_pipe[0], &c, 1) == 1 && c != '\n') address += c;
  ::close(address_pipe[0]);
  if (bus_ <= 0 || address.empty()) return false;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  int password_pipe[2];
  if (::pipe2(password_pipe, O_CLOEXEC) != 0) return false;
  // The daemon reads the password from its standard input up to the end of file, so the write end
  // is closed right after the 15 bytes. The same password each time lets a restart open the same
  // keyring.
  keyring_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, password_pipe[0], -1);
  ::close(password_pipe[0]);
  (void)!::write(password_pipe[1], "test-keyring-pw", 15);
  ::close(password_pipe[1]);
  // The bus ends before this process: the process's shared connection, which libsecret uses,
  // must not end the process with it.
  GError* error = nullptr;
  if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
    g_dbus_connection_set_exit_on_close(shared, FALSE);
    g_object_unref(shared);
  }
  g_clear_error(&error);
  // A connection of its own for the readiness check: a restarted bus has a new address.
  connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection_ == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  g_dbus_connection_set_exit_on_close(connection_, FALSE);
  return eventually([this] { return owned("org.freedesktop.secrets"); });
}

void Keyring::stop() {
  // The keyring goes before the bus it is connected to. The fields are reset below so that a later
  // stop finds nothing to end.
  end(keyring_);
  end(bus_);
  keyring_ = -1;
  bus_ = -1;
  if (connection_ != nullptr) g_object_unref(connection_);
  connection_ = nullptr;
  ready_ = false;
}

bool Keyring::lock_default() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  if (service == nullptr) return false;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  bool locked = false;
  if (collection != nullptr) {
    GList* objects = g_list_append(nullptr, collection);
    locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error) > 0;
    // Frees the list's nodes alone; the collection is released on its own below.
    g_list_free(objects);
    g_object_unref(collection);
  }
  if (error != nullptr) g_error_free(error);
  g_object_unref(service);
  return locked;
}

bool Keyring::owned(const char* name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2'000, nullptr, &error);
  if (reply == nullptr) {
    // A failed call counts as not owned, so the waiting loop in start asks again.
    if (error != nullptr) g_error_free(error);
    return false;
  }
  gboolean has = FALSE;
  g_variant_get(reply, "(b)", &has);
  g_variant_unref(reply);
  return has;
}

// Every file under `root` whose bytes contain `needle`.
std::vector<std::string> files_holding(const std::filesystem::path& root, const std::string& needle) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(needle) != std::string::npos) out.push_back(entry.path().string());
  }
  return out;
}

}  // namespace jx::testing
