// A writer process killed (SIGKILL) while it rewrites a store file, again and again: after every
// kill the file holds the version before the interrupted write or the one after it, never a
// short or empty file. The writer (tools/test_store_writer) uses the program's own store code.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/test_env.h"

namespace jx::crash_loop_test {
namespace {

// Kills per file. A file written by truncating it first was found short after about a third to
// two thirds of such kills.
constexpr int kKills = 40;

struct Child {
  pid_t pid = -1;
  int out = -1;  // the child's standard output
};

// Starts the writer with `args` and LOCALAPPDATA = `data`; its standard output is a pipe.
Child start_writer(const std::vector<std::string>& args, const std::filesystem::path& data) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    setenv("LOCALAPPDATA", data.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(JX_TEST_STORE_WRITER_PATH)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  return {pid, fds[0]};
}

// Reads from `fd` until `count` bytes came, the pipe ends, or the generous wait runs out; the
// bytes read.
std::string read_bytes(int fd, size_t count) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testing::kGenerousWaitMs);
  while (got.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(fd, buffer, std::min(sizeof buffer, count - got.size()));
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// Where the writer's files live: a kill, not a power cut, is what this test makes, so memory
// (/dev/shm) serves where the machine has it and the writes' flushes to disk do not set the
// test's pace (about 20 s per file on a disk against 3 s).
std::filesystem::path crash_loop_base() {
  const std::filesystem::path memory = "/dev/shm";
  if (::access(memory.c_str(), W_OK | X_OK) == 0) return memory;
  return std::filesystem::temp_directory_path();
}

// Runs the writer's check of `file`; its exit code and what it printed.
std::pair<int, std::string> check(const std::string& file, const std::filesystem::path& data) {
  testing::TempDir scratch(crash_loop_base());
  Child child = start_writer({"check", file, scratch.path().string()}, data);
  std::string printed = read_bytes(child.out, 4096);
  close(child.out);
  int status = 0;
  waitpid(child.pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, printed};
}

class StoreCrashLoop : public ::testing::TestWithParam<const char*> {};

TEST_P(StoreCrashLoop, KilledWriterLeavesTheOldOrTheNewVersion) {
  const std::string file = GetParam();
  testing::TempDir data(crash_loop_base());
  std::mt19937 random(12345);
  for (int kill_number = 1; kill_number <= kKills; ++kill_number) {
    Child writer = start_writer({"write", file}, data.path());
    ASSERT_GT(writer.pid, 0);
    // A few finished writes (the first ones bring the file to a known state), then the kill
    // lands wherever the writer is in its next one.
    const size_t writes = 1 + random() % 6;
    const std::string progress = read_bytes(writer.out, writes);
    kill(writer.pid, SIGKILL);
    int status = 0;
    waitpid(writer.pid, &status, 0);
    close(writer.out);
    ASSERT_EQ(progress.size(), writes) << "the writer stopped before writing " << file;
    const auto [code, printed] = check(file, data.path());
    ASSERT_EQ(code, 0) << "after kill " << kill_number << ": " << printed;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryStoreFile, StoreCrashLoop,
                         ::testing::Values("lock_on", "lock_on_remote", "lock_on_start", "lock_on_min",
                                           "minimize_to_tray", "ui_scale", "recent", "whitelist", "security",
                                           "profiles", "service_list", "video", "route_history", "identity",
                                           "device_key"),
                         [](const ::testing::TestParamInfo<const char*>& param) { return std::string(param.param); });

}  // namespace
}  // namespace jx::crash_loop_test
