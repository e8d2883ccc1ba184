/*
 * Exercises what happens around a program's start: reading the command line, holding the
 * single-instance lock and waking its holder, choosing the folder for both, fading a toast,
 * clearing leftovers and ending when no window can be made. Most tests call the start-up functions
 * in this process against temporary folders; the last one runs the real program. The instance
 * tests share two file names, instance.lock and wake.sock, which they plant by hand to stand for
 * other holders. Tests that hand files to another user need root and skip themselves otherwise.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>

#include "app/app.h"
#include "app/single_instance.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "program_under_x.h"
#include "session/file_transfer_receive.h"
#include "session/video_settings.h"
#include "support/eventually.h"
#include "support/test_env.h"

namespace jx::startup_test {
namespace {

using Kind = StartCourse::Kind;

// The rows fix the precedence: the graphics self-test wins over a terminal self-test named before
// it, a self-test drops the hidden flag, and --provider-window counts only directly after the
// program name, so "-t --provider-window osmium" is an ordinary hidden start.
TEST(StartCourse, OptionsAreMatchedExactlyAndInPriority) {
  const struct {
    std::vector<std::string> args;
    Kind kind;
    // The argument after the option. It stays empty when there is none, and also for "\xff", which
    // is not valid UTF-8.
    std::string value;
    bool hidden;
  } cases[] = {
      {{"chenglan"}, Kind::kApplication, "", false},
      {{"chenglan", "--tray"}, Kind::kApplication, "", true},
      {{"chenglan", "-t"}, Kind::kApplication, "", true},
      {{"chenglan", "--other", "--minimized"}, Kind::kApplication, "", true},
      {{"chenglan", "--TRAY"}, Kind::kApplication, "", false},
      {{"chenglan", "--term-selftest", "--graphics-selftest"}, Kind::kGraphicsSelftest, "", false},
      {{"chenglan", "--graphics-compat-selftest"}, Kind::kGraphicsSelftest, "", false},
      {{"chenglan", "--tunnel-selftest"}, Kind::kTunnelSelftest, "", false},
      {{"chenglan", "--tunnel-selftest", "127.0.0.1:9"}, Kind::kTunnelSelftest, "127.0.0.1:9", false},
      {{"chenglan", "--term-selftest", "--tray"}, Kind::kTermSelftest, "", false},
      {{"chenglan", "--provider-window", "osmium"}, Kind::kProviderWindow, "osmium", false},
      {{"chenglan", "--provider-window"}, Kind::kProviderWindow, "", false},
      {{"chenglan", "-t", "--provider-window", "osmium"}, Kind::kApplication, "", true},
      {{"chenglan", "--provider-window", "\xff"}, Kind::kProviderWindow, "", false},
  };
  for (const auto& c : cases) {
    const StartCourse course = choose_start_course(c.args);
    EXPECT_EQ(course.kind, c.kind) << c.args.back();
    EXPECT_EQ(course.value, c.value) << c.args.back();
    EXPECT_EQ(course.start_hidden, c.hidden) << c.args.back();
  }
}

// Both locks are taken within one process, so the lock has to conflict between two openings of the
// file and not merely between processes; POSIX fcntl record locks would let the second one
// through.
TEST(SingleInstance, SecondLockIsRefusedAndWakesTheFirst) {
  testing::TempDir dir;
  InstanceLock::Outcome outcome{};
  Result<std::unique_ptr<InstanceLock>> first = InstanceLock::acquire(dir.path(), &outcome);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(outcome, InstanceLock::Outcome::kAcquired);
  // Atomic because the listener may run the callback on a thread other than the one reading the
  // count.
  std::atomic<int> wakes{0};
  ASSERT_TRUE(first.value()->start_wake_listener([&] { ++wakes; }).ok());

  Result<std::unique_ptr<InstanceLock>> second = InstanceLock::acquire(dir.path(), &outcome);
  ASSERT_TRUE(second.ok());
  // A lock held elsewhere is a successful result with a null pointer, so a caller has to look at
  // the outcome before using the lock; ok() alone does not mean it was acquired.
  EXPECT_EQ(outcome, InstanceLock::Outcome::kHeldElsewhere);
  EXPECT_EQ(second.value(), nullptr);

  EXPECT_TRUE(wake_first_instance(dir.path(), 3000));
  // The wake can report success before the callback has run, hence the wait. The exact count is
  // checked only afterwards: one wake gives one call.
  EXPECT_TRUE(testing::eventually([&] { return wakes.load() > 0; }));
  EXPECT_EQ(wakes.load(), 1);

  // Once the first instance is gone the lock is free again and nobody answers a wake.
  first.value().reset();
  // Nobody is left to answer, so this wait is kept short; a failed wake is the expected end here.
  EXPECT_FALSE(wake_first_instance(dir.path(), 120));
  Result<std::unique_ptr<InstanceLock>> third = InstanceLock::acquire(dir.path(), &outcome);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(outcome, InstanceLock::Outcome::kAcquired);
}

// XDG_RUNTIME_DIR names a folder others share or own, or someone else's entries wait in it: the
// lock and the wake socket go to the data folder instead, and the choice is logged. Another
// user holding a lock there, or listening on the socket, would otherwise keep the program from
// starting.
TEST(SingleInstance, ARuntimeFolderNotOursAloneIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Only has to differ from root, the user this test runs as.
  constexpr uid_t kOther = 65534;
  // What is put into the runtime folder before the program looks at it. Each case spoils one thing
  // only, so a wrong choice points to the check responsible.
  enum class Plant { kNothing, kOwnFolder, kOpenRuntime, kTheirRuntime, kTheirFolder, kFolderLink, kTheirLock,
                     kLockLink, kTheirSocket };
  const struct {
    Plant plant;
    // Whether the runtime folder's own subfolder is expected to be chosen; false means the data
    // folder and a log line.
    bool used;
  } cases[] = {{Plant::kNothing, true},       {Plant::kOwnFolder, true},    {Plant::kOpenRuntime, false},
               {Plant::kTheirRuntime, false}, {Plant::kTheirFolder, false}, {Plant::kFolderLink, false},
               {Plant::kTheirLock, false},    {Plant::kLockLink, false},    {Plant::kTheirSocket, false}};
  for (const auto& c : cases) {
    testing::ScopedLocalAppData app_data;
    testing::TempDir runtime;
    testing::TempDir elsewhere;
    const std::filesystem::path own = runtime.path() / "chenglan-remote";
    // Starts from owner-only access, so that the planted entry is the sole reason for a refusal.
    std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
    auto their_file = [&](const std::filesystem::path& at, bool folder) {
      if (folder) {
        std::filesystem::create_directories(at);
      } else {
        testing::write_text(at, "");
      }
      ASSERT_EQ(::lchown(at.c_str(), kOther, kOther), 0);
    };
    switch (c.plant) {
      case Plant::kNothing: break;
      // Our own leftovers from an earlier run, a private folder and a lock file with mode 0600,
      // must not count as foreign.
      case Plant::kOwnFolder:
        ASSERT_TRUE(create_private_dirs(own).ok());
        testing::write_text(own / "instance.lock", "");
        ::chmod((own / "instance.lock").c_str(), 0600);
        break;
      case Plant::kOpenRuntime: std::filesystem::permissions(runtime.path(), std::filesystem::perms::all); break;
      case Plant::kTheirRuntime: ASSERT_EQ(::chown(runtime.path().c_str(), kOther, kOther), 0); break;
      case Plant::kTheirFolder: their_file(own, true); break;
      // The link's target belongs to us, so a check that follows the link would accept it; the
      // link itself has to be noticed.
      case Plant::kFolderLink: std::filesystem::create_directory_symlink(elsewhere.path(), own); break;
      case Plant::kTheirLock:
        ASSERT_TRUE(create_private_dirs(own).ok());
        their_file(own / "instance.lock", false);
        break;
      case Plant::kLockLink:
        ASSERT_TRUE(create_private_dirs(own).ok());
        // The target does not exist, so an existence test that follows links would report no lock
        // file at all.
        std::filesystem::create_symlink(elsewhere.path() / "lock", own / "instance.lock");
        break;
      case Plant::kTheirSocket: {
        ASSERT_TRUE(create_private_dirs(own).ok());
        // Binding creates the socket file, and closing the descriptor leaves it on disk. Nothing
        // listens on it, so its owner alone has to cause the refusal.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (own / "wake.sock").string();
        // Strictly less leaves room for the closing zero copied below: with Linux's 108-byte field
        // the longest path that fits has 107 characters.
        ASSERT_LT(path.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
        ASSERT_EQ(::lchown(path.c_str(), kOther, kOther), 0);
        break;
      }
    }
    // Set only once the planting is done, and restored at the end of each turn.
    const testing::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
    const int index = static_cast<int>(c.plant);
    EXPECT_EQ(instance_dir(), c.used ? own : data_dir()) << index;
    // The expected line carries this turn's runtime path, which ties it to the folder just
    // refused.
    const bool logged =
        testing::startup_log_text().find(format_text(kRuntimeDirNotPrivateLog, {runtime.path().string()})) !=
        std::string::npos;
    EXPECT_EQ(logged, !c.used) << index;
  }
}

// A lock file that is a link, or another user's, is never locked: its holder could keep us out.
TEST(SingleInstance, ALockFileNotOursIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testing::TempDir dir;
  testing::TempDir elsewhere;
  testing::write_text(dir.path() / "instance.lock", "");
  ASSERT_EQ(::chown((dir.path() / "instance.lock").c_str(), 65534, 65534), 0);
  InstanceLock::Outcome outcome{};
  EXPECT_FALSE(InstanceLock::acquire(dir.path(), &outcome).ok());

  // The name must be free first, as creating a link over an existing entry fails.
  std::filesystem::remove(dir.path() / "instance.lock");
  std::filesystem::create_symlink(elsewhere.path() / "theirs.lock", dir.path() / "instance.lock");
  EXPECT_FALSE(InstanceLock::acquire(dir.path(), &outcome).ok());
  // Opening with creation through the link would have made this file, and root could have done so;
  // its absence shows the link was not followed.
  EXPECT_FALSE(std::filesystem::exists(elsewhere.path() / "theirs.lock"));
}

// Another user listens on the wake socket: a connection there is no running instance of ours.
TEST(SingleInstance, AnotherUsersWakeSocketIsNotOurInstance) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testing::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  const std::string path = (dir.path() / "wake.sock").string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  // Filled in before the fork, so the child needs no allocation or string work.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // One byte on `ready` tells the parent that the child is listening. Nothing is written to
  // `done`: closing its write end lets the child leave.
  int ready[2];
  int done[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls in the child of a threaded process.
    ::close(ready[0]);
    ::close(done[1]);
    // The socket is made while still root (the test's folders need not be open to the other
    // user) and handed to that user; the listening, whose credentials a client sees, is theirs.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chown(address.sun_path, 65534, 65534) != 0) {
      ::_exit(1);
    }
    // The order matters: groups and group ID go first, because after the user ID is given up the
    // process may no longer change them. Listening comes last, so the kernel records the other
    // user as the peer.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0 || ::listen(fd, 4) != 0) {
      ::_exit(1);
    }
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    char ignored;
    // Blocks until end of file. The child closed its own copy of the write end above; with it
    // open, this read would not end.
    while (::read(done[0], &ignored, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char byte = 0;
  // If the child fails early, its write end closes with it and this read returns 0 instead of
  // hanging, because the parent has closed its own copy.
  const bool listening = ::read(ready[0], &byte, 1) == 1;
  const bool woken = listening && wake_first_instance(dir.path(), 200);
  ::close(done[1]);
  ::close(ready[0]);
  int status = 0;
  // The child is reaped before the assertions, so a failing one leaves no process behind. An
  // interrupted wait is repeated.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(listening) << "the other user's listener did not start";
  EXPECT_FALSE(woken);
  // Status 1 means a set-up step failed in the child; 0 means it listened until told to leave.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The samples describe a 200 ms rise, full opacity up to 2600 ms and a 400 ms fall: at 100 ms
// 100/200 gives 0.5, at 2800 ms 200/400 remains, again 0.5.
TEST(Toast, FadesInAndOut) {
  const struct {
    int64_t age_ms;
    float opacity;
  } cases[] = {{0, 0.0f}, {100, 0.5f}, {200, 1.0f}, {1500, 1.0f}, {2600, 1.0f}, {2800, 0.5f}, {3000, 0.0f}};
  for (const auto& c : cases) EXPECT_NEAR(toast_opacity(c.age_ms), c.opacity, 1e-4) << c.age_ms;
}

// Sets the last change of `path` to `wall_ns` (nanoseconds since 1970).
void set_changed_at(const std::filesystem::path& path, int64_t wall_ns) {
  // Splits into whole seconds and the rest: 1'500'000'000 becomes 1 s and 500'000'000 ns.
  const timespec when{static_cast<time_t>(wall_ns / 1'000'000'000), static_cast<long>(wall_ns % 1'000'000'000)};
  const timespec times[2] = {when, when};
  // Without following links, so that a link's own time is set and its target keeps its own.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(StartCleanup, RemovesOnlyOurLeftoversFromBeforeTheStart) {
  testing::ScopedLocalAppData data;
  const int64_t started = machine_clock().wall_ns();
  // One hour earlier; `after` lies one second past the start.
  const int64_t before = started - 3'600'000'000'000;
  const int64_t after = started + 1'000'000'000;
  const std::filesystem::path video = video_settings_path("").parent_path();
  const std::filesystem::path downloads = downloads_dir();
  // A leftover has to match in name, folder and age. The temporary name is ".tmp" and exactly six
  // letters or digits: "Ab3dE" is one short, "Ab3dE9x" one too long, and "-b3dE9" has a wrong
  // character.
  const struct {
    std::filesystem::path path;
    int64_t changed_at;
    bool removed;
  } cases[] = {
      {data_dir() / ".tmpAb3dE9", before, true},         // an interrupted atomic write
      {video / ".tmpZZZZZZ", before, true},
      {downloads / ".photo.jpg.part", before, true},      // an interrupted download
      {data_dir() / ".tmpAb3dE8", after, false},         // written since the start: in use
      {downloads / ".photo (1).jpg.part", after, false},
      {data_dir() / ".tmpAb3dE", before, false},         // not our naming
      {data_dir() / ".tmpAb3dE9x", before, false},
      {data_dir() / ".tmp-b3dE9", before, false},
      {data_dir() / "tmpAb3dE9", before, false},
      {data_dir() / "recent.txt", before, false},
      {data_dir() / ".x.part", before, false},           // part files only in downloads
      {downloads / ".tmpAb3dE9", before, false},         // and temporary files only elsewhere
      {downloads / "photo.jpg.part", before, false},     // a received file, not hidden
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(c.path.parent_path());
    testing::write_text(c.path, "x");
    // Comes after the writing, which would otherwise set the time to now.
    set_changed_at(c.path, c.changed_at);
  }
  // Folders and links of that naming are never touched.
  std::filesystem::create_directory(data_dir() / ".tmpFOLDER");
  std::filesystem::create_symlink(data_dir() / "recent.txt", data_dir() / ".tmpLINK01");
  // Aged like the removable files, so that being a link is what keeps it.
  set_changed_at(data_dir() / ".tmpLINK01", before);

  // The number of rows marked removed. The log line checked at the end carries the same figure, so
  // a new removable row changes both.
  EXPECT_EQ(remove_interrupted_writes(started), 3u);
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(c.path), !c.removed) << c.path;
  EXPECT_TRUE(std::filesystem::is_directory(data_dir() / ".tmpFOLDER"));
  EXPECT_TRUE(std::filesystem::is_symlink(data_dir() / ".tmpLINK01"));
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "recent.txt"));
  EXPECT_NE(testing::startup_log_text().find(format_text(kLeftoversRemovedLog, {"3"})), std::string::npos);
}

// Without a display the window cannot be made: the program says so and ends by itself (it used
// to wait for ever on its own threads).
TEST(StartFailure, WithoutADisplayTheProgramNamesTheFailureAndEnds) {
  testing::TempDir home;
  // The empty first argument stands for no display.
  testing::ProgramInstance program("", home.path());
  const std::optional<int> code = program.wait_exit(testing::kGenerousWaitMs);
  // No value means the wait ran out; stopping here also protects the dereference below.
  ASSERT_TRUE(code) << "the program is still running";
  EXPECT_EQ(*code, 1);
  EXPECT_NE(testing::startup_log(home.path()).find("窗口初始化失败"), std::string::npos) << testing::startup_log(home.path());
}

}  // namespace
}  // namespace jx::startup_test
