/*
 * Finds the port of a local Sunshine in its configuration, checks over loopback whether it
 * answers, and starts the bundled copy. A probe goes in stages: the configuration gives a port or
 * just a note, the port is asked for /serverinfo, and a silent engine whose program exists leads
 * to a connection attempt on the next port. A start takes a file lock, scans the process list
 * under it and then launches. The caller must keep the returned pointer for as long as Sunshine
 * should run, since the last reference ends the process group.
 */
#include "services/game_stream/sunshine_host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "net/socket.h"
#include "platform/owned_groups.h"

namespace jx {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int error) { return std::system_category().message(error); }

// Connects to 127.0.0.1:port within `timeout_ms`.
Result<Socket> connect_loopback(uint16_t port, int timeout_ms) {
  const auto address = SocketAddress::from_ip("127.0.0.1", port);
  return connect_tcp(*address, timeout_ms);
}

// The answer to one HTTP/1.0 /serverinfo request, within 900 ms of the connection.
bool engine_answers(uint16_t port, Clock& clock) {
  auto socket = connect_loopback(port, 900);
  if (!socket.ok()) return false;
  const int64_t connected = clock.monotonic_ms();
  const std::string request = "GET /serverinfo HTTP/1.0\r\nHost: localhost:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  if (!send_all(socket.value().fd(), as_bytes(request))) return false;
  std::string answer;
  char piece[2048];
  // The size is tested before each read, so an answer can grow to 32,767 + 2,048 = 34,815 bytes.
  // The closing tag ends the loop early, without waiting for the peer to close.
  while (answer.size() <= 32767 && answer.find("</root>") == std::string::npos) {
    // Each wait gets what remains of the 900 ms: 250 ms once 650 have passed. The floor of 1 keeps
    // a zero or negative timeout from being passed on.
    const int64_t left = 900 - (clock.monotonic_ms() - connected);
    set_receive_timeout(socket.value().fd(), static_cast<int>(std::max<int64_t>(1, left)));
    const ssize_t got = ::recv(socket.value().fd(), piece, sizeof piece, 0);
    if (got == 0) break;
    if (got < 0) {
      // An interrupted read goes round again and recomputes the remaining time, so signals do not
      // extend the limit.
      if (errno == EINTR) continue;
      return false;
    }
    answer.append(piece, static_cast<size_t>(got));
    // What arrived by the deadline is still judged below, unlike a failed read, which gives false
    // at once.
    if (clock.monotonic_ms() - connected >= 900) break;
  }
  return sunshine_answer_ok(answer);
}

}  // namespace

SunshineConfigPort sunshine_config_port(std::string_view content, bool over_limit) {
  // Tested before the UTF-8 check, because content cut at the limit may end inside a character and
  // would then be reported as a read failure.
  if (over_limit) return {std::string(kSunshineConfigTooLarge), std::nullopt};
  if (const auto bad = validate_utf8(content)) {
    return {format_text(kSunshineConfigReadFailed, {bad->describe()}), std::nullopt};
  }
  // A byte order mark left in place would become part of the first key, and a "port" on the first
  // line would not match.
  if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  std::string_view value = "47989";
  while (!content.empty()) {
    const size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    // The last line may lack a newline; the rest then becomes empty and ends the loop after this
    // line.
    content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
    // Comments go before the key is looked for: "port = 48000 # lan" becomes "port = 48000 " and
    // gives 48000, while "# port = 1" has no "=" left and is skipped.
    line = line.substr(0, line.find('#'));
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    if (trim_unicode(line.substr(0, equals)) == "port") {
      value = trim_unicode(line.substr(equals + 1));
      // The first "port" line decides, even with an empty or bad value; the default applies only
      // when there is no such line.
      break;
    }
  }
  unsigned number = 0;
  const auto [at, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  // The whole value must be digits, so "47989x" is refused. The upper bound is 65534, not 65535,
  // because the probe also connects to port + 1, which must still fit 16 bits.
  if (value.empty() || error != std::errc() || at != value.data() + value.size() || number < 1 || number > 65534) {
    return {std::string(kSunshineConfigBadPort), std::nullopt};
  }
  return {std::string(kSunshineConfigRead), static_cast<uint16_t>(number)};
}

bool sunshine_answer_ok(std::string_view answer) {
  const size_t head_end = answer.find("\r\n\r\n");
  const std::string_view head = answer.substr(0, head_end);
  // Without the blank line that ends the head, the body counts as empty and the searches below
  // fail.
  const std::string_view rest = head_end == std::string_view::npos ? std::string_view() : answer.substr(head_end + 4);
  const std::string_view status_line = head.substr(0, head.find("\r\n"));
  const size_t first_space = status_line.find(' ');
  if (first_space == std::string_view::npos) return false;
  std::string_view code = status_line.substr(first_space + 1);
  // "HTTP/1.1 200 OK" leaves "200"; a status line without a reason phrase works too, as the cut
  // then takes the rest.
  code = code.substr(0, code.find(' '));
  if (code != "200") return false;
  for (std::string_view needle : {"<root ", "<appversion>", "<PairStatus>", "</root>"}) {
    if (rest.find(needle) == std::string_view::npos) return false;
  }
  return true;
}

SunshineLayout sunshine_bundle_layout(const fs::path& folder) {
  return {folder / kSunshineProgram, folder / "config" / "sunshine.conf"};
}

SunshineLayout sunshine_installed_layout(const fs::path& folder) {
  fs::path config;
  // A relative XDG_CONFIG_HOME is ignored in favour of HOME. With neither usable, the path stays
  // empty and the probe treats it as a missing configuration.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    config = fs::path(xdg) / "sunshine" / "sunshine.conf";
  } else if (const char* home = std::getenv("HOME"); home != nullptr) {
    config = fs::path(home) / ".config" / "sunshine" / "sunshine.conf";
  }
  return {folder / kSunshineProgram, config};
}

SunshineProbe probe_local_sunshine(const SunshineLayout& layout, Clock& clock) {
  SunshineProbe probe;
  probe.executable_found = is_regular_file_at(layout.program);
  std::ifstream file(layout.config, std::ios::binary);
  std::error_code exists_error;
  // Only a file known to be absent gives the default port. If its existence cannot be determined,
  // the error is set and the read-failure branch is the one meant to report it.
  if (!fs::exists(layout.config, exists_error) && !exists_error) {
    probe.note = kSunshineConfigMissing;
    probe.port = 47989;
  } else if (!file) {
    probe.note = format_text(kSunshineConfigReadFailed, {errno_text(errno)});
  } else {
    // The buffer is one byte longer than the limit, so a file of 262,145 bytes or more fills it
    // and is told apart from one of exactly 262,144.
    std::string content(kSunshineConfigLimit + 1, '\0');
    file.read(content.data(), static_cast<std::streamsize>(content.size()));
    if (file.bad()) {
      probe.note = format_text(kSunshineConfigReadFailed, {errno_text(errno)});
    } else {
      content.resize(static_cast<size_t>(file.gcount()));
      const bool over = content.size() > kSunshineConfigLimit;
      SunshineConfigPort read = sunshine_config_port(content, over);
      probe.note = std::move(read.note);
      probe.port = read.port;
    }
  }
  // An unreadable or invalid configuration gives no port, so nothing is contacted and both network
  // flags stay false.
  if (!probe.port) return probe;
  probe.engine_answered = engine_answers(*probe.port, clock);
  if (probe.executable_found && !probe.engine_answered) {
    probe.console_reachable = connect_loopback(static_cast<uint16_t>(*probe.port + 1), 300).ok();
  }
  return probe;
}

Result<fs::path> sunshine_bundle_dir(const GameStreamPrograms& programs) {
  JX_ASSIGN_OR_RETURN(const fs::path dir, program_dir_of(programs));
  return dir / "engines" / "Sunshine";
}

bool is_local_drive_path(std::string_view text) { return !text.empty() && text[0] == '/' && text.substr(0, 2) != "//"; }

Result<bool> sunshine_process_running(const fs::path& proc_root) {
  std::error_code error;
  fs::directory_iterator it(proc_root, error);
  if (error) return Error(error.message(), ErrorKind::kIo);
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    // Process folders in /proc have purely numeric names; the other entries are not processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    // A process can end between the listing and this read, so a failed read skips it and is not an
    // error.
    if (!std::getline(comm, command)) continue;
    // Equal lengths keep the index below in range and rule out longer names that merely begin with
    // "sunshine".
    if (command.size() != kSunshineProgram.size()) continue;
    bool same = true;
    for (size_t i = 0; i < command.size(); ++i) {
      char c = command[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = same && c == kSunshineProgram[i];
    }
    if (same) return true;
  }
  return false;
}

SunshineBundleProcess::SunshineBundleProcess(std::unique_ptr<LaunchedProcess> process) : process_(std::move(process)) {
  // The process leads its own group, so its process id is also the group id that is registered
  // here and removed in the destructor.
  if (process_) (void)list_owned_group(static_cast<pid_t>(process_->process_id()));
}

SunshineBundleProcess::~SunshineBundleProcess() {
  std::lock_guard lock(mu_);
  if (!process_) return;
  const auto pid = static_cast<pid_t>(process_->process_id());
  // A negative id addresses the whole group, children included. The guard matters because an id of
  // 0 would signal the caller's own group. The signal precedes the wait, since a reaped process's
  // number can be given out again.
  if (pid > 0) ::kill(-pid, SIGKILL);
  unlist_owned_group(pid);
  (void)process_->wait_for_exit(2000);
}

std::optional<int> SunshineBundleProcess::exit_status() {
  std::lock_guard lock(mu_);
  if (!process_->has_exited()) return std::nullopt;
  return process_->exit_code();
}

int64_t SunshineBundleProcess::process_id() const {
  std::lock_guard lock(mu_);
  return process_->process_id();
}

fs::path sunshine_start_lock_path(const GameStreamPrograms& programs) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    return fs::path(runtime) / "chenglan-sunshine-start.lock";
  }
  return data_dir_of(programs) / "sunshine-start.lock";
}

Result<std::shared_ptr<SunshineBundleProcess>> start_sunshine_bundle(const GameStreamPrograms& programs,
                                                                      const fs::path& proc_root) {
  JX_ASSIGN_OR_RETURN(const fs::path folder, sunshine_bundle_dir(programs));
  const fs::path lock_path = sunshine_start_lock_path(programs);
  std::error_code dir_error;
  fs::create_directories(lock_path.parent_path(), dir_error);
  // The lock belongs to the open file, so a started program that inherited the descriptor would
  // keep it locked; O_CLOEXEC closes it on exec.
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return Error(format_text(kSunshineLockFailed, {errno_text(errno)}), ErrorKind::kIo);
  struct LockHolder {
    int fd;
    ~LockHolder() { ::close(fd); }  // closing releases the lock
  } holder{lock};
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Error(kSunshineStartLocked, ErrorKind::kAlreadyExists);
    return Error(format_text(kSunshineLockFailed, {errno_text(errno)}), ErrorKind::kIo);
  }
  // The scan runs while the lock is held, which is kept until the launch has returned. Scanning
  // first would let two starters both find nothing and both launch.
  auto running = sunshine_process_running(proc_root);
  if (!running.ok()) return Error(format_text(kSunshineProcessCheckFailed, {running.error().text}), ErrorKind::kIo);
  if (running.value()) return Error(kSunshineAlreadyRunning, ErrorKind::kAlreadyExists);

  LaunchSpec spec;
  spec.program = (folder / kSunshineProgram).string();
  spec.working_directory = folder.string();
  auto started = programs.launch(spec);
  if (!started.ok()) return Error(format_text(kSunshineBundleStartFailed, {started.error().text}), ErrorKind::kIo);
  return std::make_shared<SunshineBundleProcess>(std::move(started).value());
}

}  // namespace jx
