// Built into every test binary (jx_add_test): the process starts with a home folder and a data
// folder of its own, so that nothing a test runs writes into the user's real home: not the
// program's start-up log, not the history of a shell the remote terminal starts, not the caches
// of Mesa, GLib or WebKit. The XDG folders follow the private home. Tests that need particular
// folders still set LOCALAPPDATA, HOME or an XDG variable themselves. The folder is removed when
// the process ends. A test process started by another one keeps the environment it was given.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/thread.h"
#include "support/eventually.h"
#include "support/test_env.h"

namespace {

class PrivateHome {
 public:
  static constexpr const char* kMark = jx::testing::kPrivateRootVariable;

  PrivateHome() : owner_(getpid()) {
    // A test binary started by a test (a peer re-running its own program) keeps the folders its
    // parent chose for it.
    if (getenv(kMark) != nullptr) return;
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "jx-home-XXXXXX").string();
    if (ec || mkdtemp(pattern.data()) == nullptr) return;
    root_ = pattern;
    const std::filesystem::path home = root_ / "home";
    const std::filesystem::path data = root_ / "local";
    if (mkdir(home.c_str(), 0700) != 0 || mkdir(data.c_str(), 0700) != 0) return;
    setenv(kMark, root_.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    setenv("LOCALAPPDATA", data.c_str(), 1);
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) unsetenv(name);
    // Mesa finds its shader cache from the password database, not from HOME.
    setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  }
  ~PrivateHome() {
    // A child that ends through exit() runs this too: only the process that made it removes it.
    if (root_.empty() || getpid() != owner_) return;
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

 private:
  pid_t owner_;
  std::filesystem::path root_;
};

const PrivateHome private_home;

class BackgroundThreadsEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    const int limit_ms = jx::testing::scaled_wait_ms(jx::testing::kGenerousWaitMs);
    // The reapers of programs a test launched and left are waited for too, although the
    // program's own exit leaves them: until such a program has ended it may still write into
    // this process's private folders, which are removed next.
    if (!jx::wait_background_threads(limit_ms)) {
      std::fprintf(stderr, "background threads still running at the end: %zu\n", jx::background_thread_count());
    }
    for (const std::string& name : jx::join_background_threads(0)) {
      std::fprintf(stderr, "background thread still running at the end: %s\n", name.c_str());
    }
    // A test's folder that is there again was written after its test ended, by a thread or a
    // program the test left running: the files name the writer. They go with this process.
    for (const std::filesystem::path& dir : jx::testing::temp_dirs_left_behind()) {
      std::string files;
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        files += "\n  " + it->path().string();
      }
      ADD_FAILURE() << "a test's folder was written after the test removed it: " << dir.string() << files;
      std::filesystem::remove_all(dir, ec);
    }
  }
};

::testing::Environment* const background_threads_end = ::testing::AddGlobalTestEnvironment(new BackgroundThreadsEnd);

}  // namespace
