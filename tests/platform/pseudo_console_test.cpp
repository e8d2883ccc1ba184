/*
 * Runs programs on a pseudo terminal and checks their output, size, inherited state and end.
 * Console reads block, so a collector thread gathers the output while the test thread writes
 * commands and waits for expected text; the two share the text and the end flag under one mutex.
 * Closing the console is what wakes a blocked reader, so it has to happen before the thread is
 * joined. Process details are read from /proc while the program is still running.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/pseudo_console.h"

namespace jx::pseudo_console_test {
namespace {

namespace fs = std::filesystem;

// Reads a console on its own thread until the output ends, keeping everything read.
class OutputCollector {
 public:
  explicit OutputCollector(PseudoConsole& console) : console_(console), thread_([this] { run(); }) {}
  // Closes the console first, so that a test ending early does not wait on a blocked read.
  ~OutputCollector() {
    console_.close();
    thread_.join();
  }

  // True once `needle` appeared within `timeout_ms`.
  bool wait_for(const std::string& needle, int timeout_ms = 5000) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return text_.find(needle) != std::string::npos; });
  }
  bool wait_for_end(int timeout_ms = 5000) {
    // The end means that a read failed or returned zero bytes, either because the console was
    // closed or because the program went away.
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return ended_; });
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  void run() {
    uint8_t buf[8192];
    for (;;) {
      // Reads without holding the lock; a read blocked with it held would keep the waiting test
      // from looking at the text or timing out.
      auto n = console_.read(buf);
      std::lock_guard lock(mu_);
      if (!n.ok() || *n == 0) {
        ended_ = true;
        changed_.notify_all();
        return;
      }
      text_.append(reinterpret_cast<char*>(buf), *n);
      changed_.notify_all();
    }
  }

  PseudoConsole& console_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;
  bool ended_ = false;
  // Declared last so that the mutex, condition variable, text and flag are constructed before the
  // thread that uses them starts.
  std::thread thread_;
};

// Signal 0 delivers nothing and just checks that the process can be signalled. A zombie still
// counts as existing, so false after a close also means the process was reaped.
bool process_exists(int64_t pid) { return kill(static_cast<pid_t>(pid), 0) == 0; }

// Returns what follows the colon, including the tab the kernel puts there, or an empty string when
// the process or the field is not found.
std::string status_field(int64_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
  }
  return {};
}

Status write_text(PseudoConsole& c, std::string_view text) { return c.write(as_bytes(text)); }

TEST(PseudoConsoleTest, RunsTheShellEchoesResizesAndEnds) {
  auto spawned = spawn_pseudo_console("/bin/sh", 120, 40);
  ASSERT_TRUE(spawned.ok()) << spawned.error().text;
  PseudoConsole& console = **spawned;
  EXPECT_EQ(console.shell(), "/bin/sh");
  const int64_t pid = console.process_id();
  // Declared after the console's owner and so destroyed before it, while the console it closes and
  // reads still exists.
  OutputCollector out(console);

  // The quotes keep the typed line from containing what the command prints.
  ASSERT_TRUE(write_text(console, "echo hel''lo\n").ok());
  // The terminal turns the newline the program prints into "\r\n".
  EXPECT_TRUE(out.wait_for("hello\r\n")) << out.text();
  ASSERT_TRUE(write_text(console, "stty size\n").ok());
  // stty prints rows before columns, while the spawn and resize calls take columns first: 120 by
  // 40 reads "40 120".
  EXPECT_TRUE(out.wait_for("40 120")) << out.text();
  ASSERT_TRUE(console.resize(132, 43).ok());
  ASSERT_TRUE(write_text(console, "stty size\n").ok());
  EXPECT_TRUE(out.wait_for("43 132")) << out.text();

  // The shell leads its own session on the terminal.
  ASSERT_TRUE(write_text(console, "echo sid=$(ps -o sid= -p $$ | tr -d ' ')\n").ok());
  EXPECT_TRUE(out.wait_for("sid=" + std::to_string(pid))) << out.text();

  ASSERT_TRUE(process_exists(pid));
  console.close();  // the reader is blocked in read(): close wakes it
  EXPECT_TRUE(out.wait_for_end());
  EXPECT_FALSE(process_exists(pid));  // hung up and reaped, not left a zombie
  EXPECT_EQ(write_text(console, "x").error().text, "终端已关闭");
  EXPECT_EQ(console.resize(80, 24).error().text, "终端已关闭");
  // A second close must be allowed, as the collector's destructor closes the console once more.
  console.close();
}

TEST(PseudoConsoleTest, TheChildInheritsNoDescriptorMaskOrIgnoredSignal) {
  int leaked[2];
  ASSERT_EQ(pipe(leaked), 0);  // deliberately inheritable
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  // A blocked signal and an ignored one both survive fork and exec, so the child would start with
  // them unless the spawn resets them.
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  struct sigaction ignore {}, old_action {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ignore, &old_action);

  // cat changes nothing about its signals, so what it shows was set up by the spawn.
  auto spawned = spawn_pseudo_console("/bin/cat", 80, 24);
  // Put back right after the spawn and before the first assertion about it, since a failed ASSERT
  // leaves the test at once and would carry the changed state into later tests.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGUSR2, &old_action, nullptr);
  close(leaked[0]);
  close(leaked[1]);
  ASSERT_TRUE(spawned.ok()) << spawned.error().text;
  PseudoConsole& console = **spawned;
  OutputCollector out(console);
  ASSERT_TRUE(write_text(console, "ping\n").ok());
  // The terminal echoes the line at once; the second copy comes from cat, which has started.
  ASSERT_TRUE(out.wait_for("ping\r\nping\r\n")) << out.text();

  const fs::path fd_dir = "/proc/" + std::to_string(console.process_id()) + "/fd";
  std::vector<std::string> targets;
  for (const auto& entry : fs::directory_iterator(fd_dir)) {
    targets.push_back(entry.path().filename().string() + " -> " + fs::read_symlink(entry.path()).string());
  }
  // Exactly standard input, output and error may be open, each on the terminal; a leaked pipe end
  // would raise the count.
  ASSERT_EQ(targets.size(), 3u) << ::testing::PrintToString(targets);
  for (const auto& t : targets) EXPECT_NE(t.find("/dev/pts/"), std::string::npos) << t;
  // The kernel prints the signal set as a hexadecimal mask, so all zeros means that no signal is
  // blocked.
  EXPECT_EQ(status_field(console.process_id(), "SigBlk"), "\t0000000000000000");
  EXPECT_EQ(status_field(console.process_id(), "SigIgn"), "\t0000000000000000");
  console.close();
}

TEST(PseudoConsoleTest, AShellThatExitsEndsTheOutput) {
  auto spawned = spawn_pseudo_console("/bin/sh", 80, 24);
  ASSERT_TRUE(spawned.ok());
  OutputCollector out(**spawned);
  ASSERT_TRUE(write_text(**spawned, "exit\n").ok());
  // Nobody has closed the console here: the reader must see the end from the shell's exit alone.
  EXPECT_TRUE(out.wait_for_end());
}

TEST(PseudoConsoleTest, StartFailuresNameTheShellAndTheReason) {
  auto missing = spawn_pseudo_console("/nonexistent/shell", 80, 24);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "启动 /nonexistent/shell 失败：No such file or directory");
  // /proc exists but is a directory, which exec refuses with a permission error, so the reason
  // differs from that of a missing file.
  auto not_program = spawn_pseudo_console("/proc", 80, 24);
  ASSERT_FALSE(not_program.ok());
  EXPECT_EQ(not_program.error().text, "启动 /proc 失败：Permission denied");
}

TEST(PseudoConsoleTest, DefaultShellComesFromShellVariable) {
  const char* old = getenv("SHELL");
  // Copied because the setenv calls below may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  const struct {
    const char* value;  // nullptr: unset
    const char* want;
  } cases[] = {{"/bin/bash", "/bin/bash"}, {nullptr, "/bin/sh"}, {"", "/bin/sh"}, {"/bin/\xFF", "/bin/sh"}};
  // An unset, empty or non-UTF-8 value falls back to /bin/sh; 0xFF never occurs in valid UTF-8.
  for (const auto& c : cases) {
    if (c.value) setenv("SHELL", c.value, 1); else unsetenv("SHELL");
    EXPECT_EQ(default_shell_path(), c.want);
  }
  if (old) setenv("SHELL", saved.c_str(), 1); else unsetenv("SHELL");
}

}  // namespace
}  // namespace jx::pseudo_console_test
