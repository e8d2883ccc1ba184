/*
 * Starts the test binary a second time as a host process and drives it through two pipes.
 * HostPeer's constructor spawns the child with a filter that selects the disabled HostProcess
 * test; that test polls a connection manager in a loop and answers command lines, apart from
 * "quit", with one line that begins with "@". command() writes a line and blocks for its answer,
 * so requests and answers alternate. The child stops on "quit" or at the end of its input, and the
 * destructor provides both. Each process has its own SkewClock, so advancing one leaves the
 * other's time unchanged.
 */
#include "harness_peer.h"
#include "support/fake_clock.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/channel.h"
#include "base/thread.h"
#include "connect/host_start.h"
#include "connect/lan_discovery.h"
#include "connect/poll.h"
#include "connect/shell_actions.h"
#include "connect/signal_state.h"
#include "connect/teardown.h"
#include "base/files.h"
#include "platform/clipboard.h"
#include "proto/node_profile.h"
#include "platform/cursor_source.h"
#include "platform/input_injector.h"
#include "platform/screen_capturer.h"
#include "store/identity.h"
#include "store/recent.h"
#include "support/connection_manager_access.h"

// POSIX leaves it to the program to declare this variable; no header is required to do so.
extern char** environ;

namespace jx::testing {

// The object is not deleted, so threads that outlive main() can still read the clock while other
// statics are being destroyed.
SkewClock& SkewClock::instance() {
  static SkewClock* clock = new SkewClock();
  return *clock;
}

// Matches the kernel's thread names under /proc, which Linux cuts to 15 characters: a longer entry
// in this table would not match. A new kind of session thread must be added here, or the clean-up
// checks that expect 0 will overlook it.
int session_thread_count() {
  static const char* const kSessionThreads[] = {"jx-inject",    "jx-host-recv", "jx-capture",  "jx-clip",
                                                "jx-cursor",    "jx-view-recv", "jx-view-send", "jx-view-ctrl",
                                                "jx-view-clip", "jx-ping",      "jx-hs-host",  "jx-lan-connect",
                                                "jx-direct",    "jx-view-end"};
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    // A thread can end between the listing and this open; the name then stays empty and matches
    // nothing.
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    for (const char* session_name : kSessionThreads) {
      if (name == session_name) ++count;
    }
  }
  return count;
}

HostPeer::HostPeer(const std::filesystem::path& data_root) {
  int in_pipe[2];
  int out_pipe[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child, while the copies made by dup2 at 0
  // and 1 stay open across the exec. A child that inherited the write end of its own input would
  // not see end of input when the parent closes it.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);

  std::vector<std::string> environment;
  // The inherited LOCALAPPDATA is dropped before the new one is appended, since a lookup in a list
  // with duplicates could find the old value.
  for (char** variable = environ; *variable; ++variable) {
    if (std::string_view(*variable).rfind("LOCALAPPDATA=", 0) != 0) environment.emplace_back(*variable);
  }
  environment.push_back("LOCALAPPDATA=" + data_root.string());
  std::vector<char*> envp;
  // Pointers are taken once the vector is complete; a later push_back could move the strings and
  // leave them dangling.
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);

  std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=HarnessPeer.DISABLED_HostProcess";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {program.data(), filter.data(), disabled.data(), nullptr};
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up the child's ends. While it held the write end of the answer pipe, read()
  // would not report end of file after the child's death and read_answer() would hang.
  close(in_pipe[0]);
  close(out_pipe[1]);
  to_child_ = in_pipe[1];
  from_child_ = out_pipe[0];
}

// Gives the child 300 waits of 10 ms, about 3 s, to leave by itself, then kills and reaps it. The
// answer pipe is closed last, so output written during shutdown still has a reader.
HostPeer::~HostPeer() {
  if (to_child_ >= 0) {
    const std::string quit = "quit\n";
    (void)!write(to_child_, quit.data(), quit.size());
    close(to_child_);
  }
  if (pid_ > 0) {
    for (int i = 0; i < 300; ++i) {
      // With WNOHANG the call returns 0 while the child runs. Clearing pid_ once it is reaped
      // keeps the kill below from reaching a process that reused the number.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (from_child_ >= 0) close(from_child_);
}

// Skips lines without "@", such as the test framework's own output on the same stream. Bytes
// beyond the answer wait in buffer_: from "[ RUN ]\n@done\n@un" it returns "done" and keeps "@un".
// End of file or a read error gives "".
std::string HostPeer::read_answer() {
  for (;;) {
    size_t newline;
    while ((newline = buffer_.find('\n')) != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      if (!line.empty() && line[0] == '@') return line.substr(1);
    }
    char chunk[4096];
    const ssize_t got = read(from_child_, chunk, sizeof chunk);
    if (got <= 0) return {};
    buffer_.append(chunk, static_cast<size_t>(got));
  }
}

std::filesystem::path data_folder(const std::filesystem::path& root) { return root / "chenglan-remote"; }

// The log lies in a folder beside data_folder(), not inside it. A log that does not exist yet
// reads as "".
std::string peer_log(const std::filesystem::path& root) {
  std::ifstream in(root / "澄岚远程" / "启动日志.txt", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_profile_naming(const std::filesystem::path& root, const std::string& node) {
  const std::filesystem::path dir = data_folder(root);
  // ASSERT_TRUE returns from this function alone; the calling test runs on with the failure
  // recorded.
  ASSERT_TRUE(create_private_dirs(dir).ok());
  NodeProfile profile;
  profile.name = "自动";
  profile.signals = {node};
  std::string text = "[";
  serialize_node_profile(profile, text);
  text += "]";
  std::ofstream(dir / "profiles.json", std::ios::binary) << text;
}

void prepare_harness_viewer(UiState& ui, ConnectionManager& connection) {
  // The loopback broadcast address, which the host process sets as well, keeps adverts on this
  // machine.
  set_lan_advert_address("127.255.255.255");
  ui.own_id = "111222333";
  ui.own_name = "ViewerBox";
  connection.set_identity(ui.own_id, ui.own_name);
  connection.regenerate_temp_codes();
}

// The line must hold no newline of its own: the peer would answer each part, and later calls would
// read answers belonging to earlier ones.
std::string HostPeer::command(const std::string& line) {
  const std::string text = line + "\n";
  if (write(to_child_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
  return read_answer();
}

std::map<std::string, std::string> HostPeer::status() {
  std::map<std::string, std::string> values;
  std::istringstream fields(command("status"));
  std::string field;
  while (std::getline(fields, field, '\t')) {
    // Splits at the first "=", so a value may contain further ones. If the peer has ended, the map
    // is empty and a lookup with [] yields "".
    const size_t equals = field.find('=');
    if (equals != std::string::npos) values[field.substr(0, equals)] = field.substr(equals + 1);
  }
  return values;
}

namespace {

std::string stage_name(const ConnectStage& stage) {
  return stage.none() ? "none" : stage.active() ? "active" : "failed";
}

// The keys are what the tests look up through status(). Absent values are written as "-" and flags
// as 0 or 1; values are not escaped, so a tab or newline inside one would split the field or the
// answer.
std::string status_line(const NetTask& net, const ConnectionStatus& shown, const UiState& ui) {
  std::ostringstream line;
  line << "@id=" << ui.own_id << "\tport=" << net.lan.data_port << "\totp=" << shown.one_time_password
       << "\tsession=" << (net.has_session() ? (std::holds_alternative<HostSessionSlot>(net.session) ? "host" : "viewer")
                                              : "none")
       << "\tpending=" << (net.host_request.pending() ? net.host_request.pending()->device_id : "-")
       << "\tpending_kind=" << (net.host_request.pending() ? net.host_request.pending()->kind_label : "-")
       << "\taccepted=" << (net.host_request.accepted() ? 1 : 0) << "\twait=" << (net.host_request.wait() ? 1 : 0)
       << "\tactive_request=" << (net.host_request.active() ? 1 : 0) << "\tstage=" << stage_name(shown.connect_stage)
       << "\ttoast=" << (ui.toast ? ui.toast->text : "-") << "\tsession_threads=" << session_thread_count()
       << "\trecent=" << load_recent_connections().size() << "\tonline=" << (shown.signal.online ? 1 : 0)
       << "\tsignal=" << (shown.signal.address.empty() ? "-" : shown.signal.address)
       << "\tinfo=" << (shown.session_info ? shown.session_info->peer_name + "|" + shown.session_info->route_label : "-")
       << "\twait_status=" << (net.host_request.wait() ? net.host_request.wait()->status : "-")
       << "\trequest_id=" << (net.host_request.active() ? std::to_string(*net.host_request.active()) : "-")
       << "\tstatus_text=" << (shown.status_text.empty() ? "-" : shown.status_text)
       << "\n";
  return line.str();
}

}  // namespace

// The host peer. Runs only when started by `HostPeer` (by its full name).
TEST(HarnessPeer, DISABLED_HostProcess) {
  set_lan_advert_address("127.255.255.255");
  HostEnvironment environment;
  environment.make_capturer = [] { return std::make_unique<TestPatternCapturer>(320, 240); };
  environment.make_injector = [] { return std::make_unique<NullInjector>(); };
  environment.make_cursor_source = [] { return std::make_unique<NullCursorSource>(); };
  environment.clipboard = std::make_shared<NullClipboard>();

  auto [command_sender, commands] = make_channel<std::string>(0);
  // Standard input has no time-out: the reader runs on until the process ends.
  (void)spawn_background("stdin-reader", [sender = std::move(command_sender)]() mutable {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (sender.try_send(line) != SendStatus::kOk) return;
      if (line == "quit") return;
    }
    // End of input counts as "quit", so the host also stops when the parent dies without sending
    // it.
    sender.try_send("quit");
  });

  {
    // The enclosing block destroys the manager before _exit, which runs no destructors itself.
    ConnectionManager connection{SkewClock::instance()};
    ConnectionSetup setup;
    setup.host_environment = environment;
    setup.nat_settings.stun_servers = {};  // the built-in STUN servers need DNS
    connection.configure(std::move(setup));
    // A reference to the manager's live state: status lines read it and "signal" writes to it.
    NetTask& net = ConnectionManagerAccess::state(connection);
    UiState ui;
    ui.own_id = load_or_create_device_id(SkewClock::instance()).id;
    ui.own_name = "HostBox";
    connection.set_identity(ui.own_id, ui.own_name);
    connection.regenerate_temp_codes();
    NullRepaintHandle repaint;
    bool running = true;
    while (running) {
      connection.poll(repaint, true);
      testing::apply_notices(connection, ui);
      for (Received<std::string> received = commands.try_recv(); received.ok(); received = commands.try_recv()) {
        std::istringstream words(*received.value);
        std::string verb;
        words >> verb;
        if (verb == "quit") {
          running = false;
        } else if (verb == "accept" || verb == "reject" || verb == "trust-accept") {
          // "trust-accept": the local user turned trust on (with the input right) first.
          if (verb == "trust-accept") {
            // With no request pending, the choices start from default permissions. They have to be
            // set before answer_incoming() gives the answer.
            const std::optional<PendingRequest>& pending = connection.status().pending_request;
            HostPermissions chosen = pending ? pending->permissions : HostPermissions{};
            chosen.input = true;
            connection.set_incoming_choices(chosen, true);
          }
          connection.answer_incoming(verb != "reject");
          testing::apply_notices(connection, ui);
          // endl flushes; standard output is a pipe here, and the parent blocks until the whole
          // line arrives.
          std::cout << "@done" << std::endl;
        } else if (verb == "disconnect") {
          connection.disconnect_session();
          std::cout << "@done" << std::endl;
        } else if (verb == "advance") {
          // A missing or unreadable number leaves 0, which moves nothing; "advance 180001" moves
          // this process's clock on by 180.001 s.
          int64_t ms = 0;
          words >> ms;
          SkewClock::instance().advance_ms(ms);
          std::cout << "@done" << std::endl;
        } else if (verb == "signal") {
          // Registers on the signal nodes of the active profile, trusting the named authority's
          // certificates (if any) for the node directory.
          std::string ca_file;
          words >> ca_file;
          // Set before the start call below, so that the start finds it in place.
          net.signal.https.ca_file = ca_file;
          connection.start_signal_and_data_port();
          std::cout << "@done" << std::endl;
        } else if (verb == "status") {
          std::cout << status_line(net, connection.status(), ui) << std::flush;
        } else {
          // Unknown verbs are answered too, otherwise the parent would wait in read_answer()
          // forever.
          std::cout << "@unknown" << std::endl;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    connection.disconnect_session();
  }
  std::cout.flush();
  // Ends the process without static destructors or stream flushing, hence the explicit flush
  // before it.
  _exit(0);
}

}  // namespace jx::testing
