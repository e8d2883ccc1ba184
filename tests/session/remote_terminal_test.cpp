// The host's terminal slot, the viewer's bridge on its own, the local terminal program and the
// terminal self-test.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/clock.h"
#include "net/socket.h"
#include "session/remote_terminal.h"
#include "session/remote_terminal_bridge.h"
#include "support/fake_clock.h"
#include "support/require.h"
#include "support/test_env.h"
#include "viewer_test_support.h"

namespace jx::remote_terminal_test {
namespace {

using testing::eventually;

// Collects the terminal messages the host sends to the viewer.
class TerminalInbox {
 public:
  explicit TerminalInbox(Transport& viewer) : viewer_(viewer) {}
  // Reads until the concatenated output holds `marker` or a Close arrives.
  bool output_contains(std::string_view marker, int timeout_ms = 5000) {
    const int64_t deadline = machine_clock().monotonic_ms() + timeout_ms;
    while (output_.find(marker) == std::string::npos && machine_clock().monotonic_ms() < deadline) take(50);
    return output_.find(marker) != std::string::npos;
  }
  // Hands out the closes oldest first and removes each one it returns, so a second call waits for
  // the next close. Output and Opened messages read on the way are kept for the other methods.
  std::optional<std::string> next_close(int timeout_ms = 5000) {
    const int64_t deadline = machine_clock().monotonic_ms() + timeout_ms;
    while (closes_.empty() && machine_clock().monotonic_ms() < deadline) take(50);
    if (closes_.empty()) return std::nullopt;
    std::string first = closes_.front();
    closes_.erase(closes_.begin());
    return first;
  }
  // Does not read from the link: it shows what output_contains or next_close has already taken in,
  // so one of those has to run first.
  std::vector<TerminalMsg::Opened> opened() { return opened_; }
  void clear_output() { output_.clear(); }

 private:
  // Reads at most one frame and sorts it into the three stores, so that waiting for one type of
  // message loses none of the others. Frames of another kind, and terminal frames that do not
  // parse, are consumed and dropped.
  void take(int wait_ms) {
    Received<Frame> got = viewer_.inbound().recv_for(std::chrono::milliseconds(wait_ms));
    if (!got.ok() || got.value->kind != MessageKind::kTerminal) return;
    Result<TerminalMsg> message = parse_terminal_msg(got.value->body);
    if (!message.ok()) return;
    if (auto* output = std::get_if<TerminalMsg::Output>(&message->value)) {
      output_.append(as_text(output->data));
    } else if (auto* close = std::get_if<TerminalMsg::Close>(&message->value)) {
      closes_.push_back(close->reason);
    } else if (auto* opened = std::get_if<TerminalMsg::Opened>(&message->value)) {
      opened_.push_back(*opened);
    }
  }

  Transport& viewer_;
  std::string output_;
  std::vector<std::string> closes_;
  std::vector<TerminalMsg::Opened> opened_;
};

// Sets an environment variable for the length of a scope. Overrides of the same name may nest,
// because destruction runs in reverse order and each one puts back the value it found. The name is
// kept as a pointer, so it must outlive the object; the tests pass literals.
class EnvOverride {
 public:
  EnvOverride(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer. An unset variable leaves old_ empty,
    // which the destructor tells apart from a variable set to an empty string.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvOverride() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Drives a HostTerminal without a host session: handle calls it on the test's own thread, and its
// answers travel over the loopback link to inbox_. terminal_ is declared after the link and the
// shell override, so it is destroyed while both still exist.
class HostTerminalTest : public ::testing::Test {
 protected:
  testing::ScopedLocalAppData app_data_;
  EnvOverride shell_{"SHELL", "/bin/sh"};
  testing::LoopbackTransports link_ = testing::require(testing::sealed_loopback_transports(), "loopback transports");
  TerminalInbox inbox_{link_.viewer};
  HostTerminal terminal_;

  void handle(TerminalMsg::Value value) { terminal_.handle_terminal(TerminalMsg{std::move(value)}, link_.host.sender()); }
};

TEST(TerminalSize, ClampsToTwentyByFive) {
  // The arguments are columns, then rows, and each has its own lower bound: 10 by 2 is below both
  // and becomes 20 by 5, while 200 by 60 passes unchanged.
  EXPECT_EQ(clamp_terminal_size(0, 0), (TerminalSize{20, 5}));
  EXPECT_EQ(clamp_terminal_size(10, 2), (TerminalSize{20, 5}));
  EXPECT_EQ(clamp_terminal_size(200, 60), (TerminalSize{200, 60}));
}

TEST_F(HostTerminalTest, SizesAreClampedOnOpenAndResize) {
  handle(TerminalMsg::Open{0, 0});
  handle(TerminalMsg::Input{Bytes{'s', 't', 't', 'y', ' ', 's', 'i', 'z', 'e', '\n'}});
  // stty size prints rows before columns, so 20 columns by 5 rows reads "5 20".
  EXPECT_TRUE(inbox_.output_contains("5 20"));
  struct Case {
    uint16_t columns, rows;
    std::string shown;
  };
  // The terminal already stands at 20 by 5 from the open. The first case shows that a resize to 10
  // by 2 is clamped too, as it would otherwise print "2 10"; the second shows that a larger size
  // gets through.
  for (const Case& c : {Case{10, 2, "5 20"}, Case{200, 60, "60 200"}}) {
    // The "5 20" printed after the open would otherwise satisfy the first case before the resize
    // had any effect.
    inbox_.clear_output();
    handle(TerminalMsg::Resize{c.columns, c.rows});
    std::string line = "stty size\n";
    handle(TerminalMsg::Input{Bytes(line.begin(), line.end())});
    EXPECT_TRUE(inbox_.output_contains(c.shown)) << c.shown;
  }
}

TEST_F(HostTerminalTest, ASecondOpenEndsTheFirstShellAndCloseEndsTheSecond) {
  handle(TerminalMsg::Open{80, 24});
  ASSERT_TRUE(terminal_.running());
  handle(TerminalMsg::Open{80, 24});
  // This close belongs to the first shell. Taking it out of the inbox here means that the
  // next_close further down can only be met by the second shell's.
  EXPECT_EQ(inbox_.next_close(), "终端已结束");
  ASSERT_TRUE(terminal_.running());
  // The sum keeps the terminal's echo of the typed line from matching: the echo holds
  // "second-$((1+1))", and only the shell's own output holds "second-2".
  std::string line = "echo second-$((1+1))\n";
  handle(TerminalMsg::Input{Bytes(line.begin(), line.end())});
  EXPECT_TRUE(inbox_.output_contains("second-2"));
  handle(TerminalMsg::Close{"本地终端已关闭"});
  // Checked without waiting: the shell counts as ended by the time handle returns.
  EXPECT_FALSE(terminal_.running());
  EXPECT_EQ(inbox_.next_close(), "终端已结束");
  // Input and resizes without a shell are ignored.
  handle(TerminalMsg::Input{Bytes{'x'}});
  handle(TerminalMsg::Resize{80, 24});
  // Neither successful start has put an Opened message in what the inbox has read; the next test
  // shows one for a failed start.
  EXPECT_TRUE(inbox_.opened().empty());
}

TEST_F(HostTerminalTest, AShellThatCannotStartIsReportedAsOpenedFalse) {
  // Nested inside the fixture's override, so SHELL goes back to /bin/sh when this test ends.
  EnvOverride missing("SHELL", "/nonexistent/shell");
  handle(TerminalMsg::Open{80, 24});
  EXPECT_FALSE(terminal_.running());
  ASSERT_TRUE(eventually([&] {
    // Called for its reading alone: opened() does not take frames from the link itself.
    inbox_.next_close(50);
    return !inbox_.opened().empty();
  }));
  TerminalMsg::Opened opened = inbox_.opened()[0];
  EXPECT_FALSE(opened.ok);
  // The message has to name the path, so that the viewer can tell which shell failed.
  EXPECT_NE(opened.error.find("/nonexistent/shell"), std::string::npos) << opened.error;
  EXPECT_TRUE(opened.shell.empty());
}

// A shell that never reads its raw input ("stty raw; exec sleep"): the session loop hands the viewer's bytes
// over without waiting, until more than the limit waits; then the terminal ends and says why.
TEST_F(HostTerminalTest, InputForAShellThatDoesNotReadNeverHoldsTheLoopAndOverflowEndsTheTerminal) {
  testing::TempDir dir;
  const std::string script = (dir.path() / "deaf-shell").string();
  // The temporary stream is closed at the end of this statement, so the script is complete and no
  // longer open for writing when it is executed; Linux refuses to run a file that is open for
  // writing. The exec turns the shell itself into sleep, leaving no process that reads the input.
  std::ofstream(script) << "#!/bin/sh\nstty raw -echo\necho deaf-ready\nexec sleep 60\n";
  ::chmod(script.c_str(), 0700);
  EnvOverride deaf("SHELL", script);
  handle(TerminalMsg::Open{80, 24});
  ASSERT_TRUE(terminal_.running());
  // The script prints this after stty, so raw mode is on before the bytes are sent. They contain
  // no newline, and a terminal still in line mode would treat such input differently.
  ASSERT_TRUE(inbox_.output_contains("deaf-ready"));
  // Each call returns although the shell takes (almost) nothing.
  handle(TerminalMsg::Input{Bytes(600'000, 'a')});
  // The first 600,000 bytes stay within the limit. The second batch brings the total to 1,200,000,
  // less the little the terminal took, and that is over it.
  EXPECT_TRUE(terminal_.running());
  EXPECT_FALSE(inbox_.next_close(200).has_value());
  handle(TerminalMsg::Input{Bytes(600'000, 'b')});
  EXPECT_FALSE(terminal_.running());
  // The viewer gets the overflow as the reason, in place of the ordinary text for a terminal that
  // ended.
  EXPECT_EQ(inbox_.next_close(), kTerminalInputOverflow);
  EXPECT_NE(testing::startup_log_text().find(kTerminalInputOverflow), std::string::npos);
}

// A program that reads everything: cat on a terminal whose echo is off (with echo on, the
// terminal's echo and cat's output interleave wherever a write ended, and the line discipline
// may drop echoes when its output is full), so what comes back is exactly what was written.
TEST(TerminalInputWriter, WritesEverythingInOrderToAShellThatReads) {
  testing::TempDir dir;
  const std::string program = (dir.path() / "quiet-cat").string();
  std::ofstream(program) << "#!/bin/sh\nstty -echo\necho cat-ready\nexec cat\n";
  ::chmod(program.c_str(), 0700);
  Result<std::shared_ptr<PseudoTerminal>> terminal = spawn_pty_shell(program, 80, 24);
  ASSERT_TRUE(terminal.ok());
  auto [tx, rx] = make_channel<Bytes>();
  // The thread holds its own shared pointer to the terminal, so the terminal outlives its reads.
  // The lambda is mutable because the channel's sender is moved on out of it.
  JoinHandle reader = spawn_thread("jx-term-read", [tx = std::move(tx), t = *terminal]() mutable {
    pty_output_to_channel(std::move(tx), t);
  }).value();
  std::string output;
  // Drains whatever has arrived before each search, and output keeps growing across calls. The
  // init-capture gives the structured binding a plain name, since not each compiler lets a lambda
  // capture a binding directly.
  auto read_until = [&, &rx = rx](std::string_view wanted) {
    return testing::eventually([&] {
      for (Received<Bytes> got = rx.try_recv(); got.ok(); got = rx.try_recv()) output.append(as_text(*got.value));
      return output.find(wanted) != std::string::npos;
    });
  };
  std::string expected;
  // The terminal turns each "\n" a program writes into "\r\n". Including the line end here also
  // means nothing of the greeting is left to arrive after output is cleared.
  bool ready = read_until("cat-ready\r\n");
  // Not an ASSERT: returning here would skip the closing and the join of the reader thread below.
  EXPECT_TRUE(ready) << output;
  if (ready) {
    output.clear();
    std::unique_ptr<TerminalInputWriter> started = testing::require(TerminalInputWriter::start(*terminal), "writer");
    TerminalInputWriter& writer = *started;
    bool queued = true;
    // The 2000 lines come to 18,890 bytes: 10 of 7 bytes, 90 of 8, 900 of 9 and 1000 of 10. The
    // loop stops at the first line the writer refuses.
    for (int line = 0; line < 2000 && queued; ++line) {
      const std::string text = "line-" + std::to_string(line) + "\n";
      expected += text;
      queued = writer.enqueue(as_bytes(text));
    }
    EXPECT_TRUE(queued);
    EXPECT_TRUE(read_until("line-1999\r\n")) << output.size() << " bytes came back";
    // Removes the carriage returns the terminal added, as the expected text has bare newlines.
    std::erase(output, '\r');
    EXPECT_EQ(output, expected);
    // Once the last line has come back, nothing may still be counted as waiting.
    EXPECT_EQ(writer.waiting_bytes(), 0u);
  }
  // Closing wakes the reader whatever happened above.
  close_pseudo_console(**terminal);
  reader.join();
}

TEST_F(HostTerminalTest, TheShellEndingSendsClose) {
  handle(TerminalMsg::Open{80, 24});
  std::string line = "exit\n";
  handle(TerminalMsg::Input{Bytes(line.begin(), line.end())});
  // The viewer sent no Close here: the shell's own exit has to produce one.
  EXPECT_EQ(inbox_.next_close(), "终端已结束");
}

TEST(TerminalBridge, AcceptFailuresEndWithTheTimeoutAfterThirtySeconds) {
  auto listener = TcpListener::bind(*SocketAddress::from_ip("127.0.0.1", 0));
  ASSERT_TRUE(listener.ok());
  shutdown_socket(listener->fd());  // every accept now fails
  auto [tx, rx] = make_channel<TerminalEvent>();
  FakeClock fake;
  testing::ReadCountingClock clock(fake);
  StopFlag stop = make_stop_flag();
  JoinHandle bridge = spawn_thread("jx-term-local", [&, l = std::make_shared<TcpListener>(std::move(*listener)),
                                                     tx = tx] {
    local_terminal_bridge(std::move(*l), stop, TransportSender(), tx, std::make_shared<TerminalLocalSlot>(), clock);
  }).value();
  // Raised before the join, so that a bridge a failed check left waiting ends.
  struct StopBeforeJoin {
    StopFlag stop;
    // Declared after bridge, so a failed ASSERT destroys this object, and raises the flag, before
    // the thread's handle goes.
    ~StopBeforeJoin() { stop->store(true); }
  } stop_before_join{stop};
  // The bridge sets its deadline at its first reading of the clock and looks at it again after
  // a failed accept: time moves on only then.
  ASSERT_TRUE(testing::eventually([&] { return clock.reads() >= 2; }));
  EXPECT_FALSE(rx.try_recv().ok());  // retrying, not yet given up
  // Moves the clock by exactly the limit, so reaching the deadline has to be enough to end the
  // wait.
  fake.advance_ms(kLocalTerminalWaitMs);
  Received<TerminalEvent> event = rx.recv_for(std::chrono::seconds(3));
  ASSERT_TRUE(event.ok());
  EXPECT_EQ(*event.value, (TerminalEvent{TerminalEvent::Type::kStatus, false, "等本地终端连接超时", 0}));
  bridge.join();
}

TEST(TerminalBridge, ConnectionsAreMatchedToTheirOwner) {
  for (const char* ip : {"127.0.0.1", "::1"}) {
    auto listener = TcpListener::bind(*SocketAddress::from_ip(ip, 0));
    ASSERT_TRUE(listener.ok());
    Result<Socket> client = connect_tcp(listener->local_address(), 1000);
    ASSERT_TRUE(client.ok());
    Result<Socket> accepted = listener->accept(1000);
    ASSERT_TRUE(accepted.ok());
    // Client and listener both live in this process, so the peer's owner must be the user running
    // the test. IPv4 and IPv6 are both tried because the peer's address has a different form in
    // each.
    EXPECT_EQ(local_peer_uid(accepted->fd()), ::getuid()) << ip;
  }
}

TEST(TerminalView, EventsUpdateTheStatusInOrder) {
  TerminalBridge bridge(machine_clock());
  TerminalView view;
  for (TerminalEvent event : {TerminalEvent{TerminalEvent::Type::kListening, false, "", 4567},
                              TerminalEvent{TerminalEvent::Type::kPeerAnswered, false, "拒绝原因", 0}}) {
    (void)bridge.event_sender.try_send(event);
  }
  apply_terminal_events(bridge, view);
  // Both queued events are applied in one call. The refusal carries port 0, yet 4567 stays: that
  // field counts for the listening event.
  EXPECT_EQ(view.port, 4567);
  EXPECT_EQ(view.status, "对端拒绝：拒绝原因");
  (void)bridge.event_sender.try_send({TerminalEvent::Type::kLocalConnected, false, "", 0});
  apply_terminal_events(bridge, view);
  EXPECT_TRUE(view.connected);
  EXPECT_EQ(view.status, "终端已连上");
  (void)bridge.event_sender.try_send({TerminalEvent::Type::kPeerAnswered, true, "/bin/sh", 0});
  (void)bridge.event_sender.try_send({TerminalEvent::Type::kStatus, false, "终端已断开", 0});
  apply_terminal_events(bridge, view);
  // The batch held an accepted answer followed by a disconnect. The later event decides the
  // status, and connected is off again.
  EXPECT_FALSE(view.connected);
  EXPECT_EQ(view.status, "终端已断开");
}

TEST(TerminalView, TheHostsAnswerReachesTheStatusEscaped) {
  TerminalBridge bridge(machine_clock());
  TerminalView view;
  auto [tx, rx] = make_channel<Frame>();
  const TerminalMsg refused{TerminalMsg::Opened{false, "失败\r\n\x1b[31m伪造", ""}};
  (void)tx.try_send(Frame{MessageKind::kTerminal, terminal_msg_to_bytes(refused)});
  std::vector<std::unique_ptr<PortForward>> forwards;
  // Takes the host's answer along the whole path: from frame bytes through the bridge's event
  // queue, and then into the view.
  route_tool_messages(rx, &bridge, forwards);
  apply_terminal_events(bridge, view);
  EXPECT_EQ(view.status, "对端拒绝：失败\\u000d\\u000a\\u001b[31m伪造");
}

TEST(LocalTerminalProgram, NamesWhatIsMissingAndStartsTheFirstEmulatorWithTelnetArguments) {
  testing::TempDir dir;
  const std::string record = (dir.path() / "args").string();
  // Writes a script that records its own name and arguments. Each run overwrites the record, so
  // recorded() shows the latest start, or an empty string while there has been none.
  auto write_program = [&](const std::string& name) {
    std::string path = (dir.path() / name).string();
    std::ofstream(path) << "#!/bin/sh\necho " << name << " \"$@\" > " << record << "\n";
    ::chmod(path.c_str(), 0700);
  };
  auto recorded = [&] {
    std::ifstream in(record);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  // With this directory as the whole search path, programs installed on the machine are not found.
  // The scripts still run, because they name /bin/sh by its full path and echo is built into the
  // shell.
  EnvOverride path("PATH", dir.path().string());
  EXPECT_EQ(start_local_terminal_program(0), std::nullopt);
  // Each missing program is named: the window would close at once without telnet.
  write_program("xterm");
  EXPECT_EQ(start_local_terminal_program(2345), "拉不起本地终端：本机没有安装 telnet 客户端，请先安装它");
  EXPECT_EQ(recorded(), "") << "no window without telnet";
  ::unlink((dir.path() / "xterm").c_str());
  write_program("telnet");
  EXPECT_EQ(start_local_terminal_program(2345),
            "拉不起本地终端：没找到可用的终端程序。可以用 PuTTY / nc 自己连 127.0.0.1:端口");
  write_program("xterm");
  EXPECT_EQ(start_local_terminal_program(2345), "已拉起终端，正在连 127.0.0.1:2345");
  // The program runs on its own after the call has returned, so its record may take a moment to
  // appear.
  EXPECT_TRUE(eventually([&] { return recorded() == "xterm -e telnet 127.0.0.1 2345\n"; })) << recorded();
  write_program("x-terminal-emulator");
  // With both emulators present, x-terminal-emulator is preferred to xterm. The new port keeps the
  // earlier record from passing for this start.
  EXPECT_EQ(start_local_terminal_program(2346), "已拉起终端，正在连 127.0.0.1:2346");
  EXPECT_TRUE(eventually([&] { return recorded() == "x-terminal-emulator -e telnet 127.0.0.1 2346\n"; }))
      << recorded();
}

TEST(TerminalText, LossyDecodingAndQuoting) {
  EXPECT_EQ(utf8_lossy(as_bytes("ok 终端")), "ok 终端");
  // 0xFF can never occur in UTF-8 and becomes one U+FFFD (EF BF BD). 0xE7 0xBB is a three-byte
  // character cut short and becomes one as well, not two. The literal is split before "b" because
  // b is a hex digit and would be read as part of the \xBD escape.
  EXPECT_EQ(utf8_lossy(Bytes{'a', 0xFF, 'b', 0xE7, 0xBB}), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(quoted_escaped("a\"b\\c\r\n\x1b[0m 终"), "\"a\\\"b\\\\c\\r\\n\\u{1b}[0m 终\"");
}

TEST(TermSelftest, TheShellEchoesTheMarker) {
  Result<std::string> report = run_term_selftest(machine_clock());
  ASSERT_TRUE(report.ok()) << report.error().text;
  EXPECT_NE(report->find("jx-term-ok"), std::string::npos);
}

}  // namespace
}  // namespace jx::remote_terminal_test
