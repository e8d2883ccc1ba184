/*
 * Runs the file helpers on a real file system: choosing the data and log folders, making a folder
 * private, replacing files atomically while clearing stale temporary ones, and escaping text
 * fields. Results are mostly checked from outside the helpers, through permission bits, link
 * state, directory contents and inotify events. Setup order matters in several tests: files are
 * aged after they are written, entries are planted before the folder is made private, and the
 * watch is placed before the writes it has to see.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/text.h"
#include "support/test_env.h"

namespace jx::files_test {
namespace {

using jx::testing::ScopedLocalAppData;
using jx::testing::TempDir;

TEST(DataDir, FollowsLocalAppDataThenXdgThenHome) {
  struct Case {
    // A null pointer unsets the variable and "" sets it to empty text; both must fall through to
    // the next choice.
    const char* local;
    const char* xdg;
    const char* home;
    const char* expected_root;
  };
  const Case cases[] = {
      {"/data/local", "/data/xdg", "/home/u", "/data/local"},
      {nullptr, "/data/xdg", "/home/u", "/data/xdg"},
      {"relative/path", "/data/xdg", "/home/u", "/data/xdg"},  // relative counts as unset
      {"", "", "/home/u", "/home/u/.local/share"},
      {nullptr, "rel", "/home/u", "/home/u/.local/share"},
  };
  // Copies the value, because the pointer getenv returns may not survive a later setenv.
  auto save = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  // A variable that was unset before is unset again, not left as empty text.
  auto restore = [](const char* name, const std::optional<std::string>& v) {
    if (v) ::setenv(name, v->c_str(), 1); else ::unsetenv(name);
  };
  auto set = [](const char* name, const char* v) {
    if (v) ::setenv(name, v, 1); else ::unsetenv(name);
  };
  const auto old_local = save("LOCALAPPDATA"), old_xdg = save("XDG_DATA_HOME"), old_home = save("HOME");
  for (const auto& c : cases) {
    set("LOCALAPPDATA", c.local);
    set("XDG_DATA_HOME", c.xdg);
    set("HOME", c.home);
    // Both folders share one root and differ in the last name. With a relative XDG value, as in
    // the last row, that root is /home/u/.local/share.
    EXPECT_EQ(data_dir(), fs::path(c.expected_root) / "chenglan-remote");
    EXPECT_EQ(startup_log_dir(), fs::path(c.expected_root) / "澄岚远程");
  }
  // The environment belongs to the whole process. The checks above are EXPECTs, which don't leave
  // the test early, so the old values are put back even after a failure.
  restore("LOCALAPPDATA", old_local);
  restore("XDG_DATA_HOME", old_xdg);
  restore("HOME", old_home);
}

TEST(MakePrivateDir, CreatesTheFolderOrTakesOthersRightsFromAnOpenOne) {
  testing::TempDir root;
  // "new" doesn't exist yet either, so the parent has to be created on the way.
  const fs::path made = root.path() / "new" / "chenglan-remote";
  ASSERT_TRUE(make_private_dir(made).ok());
  EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all);
  struct Case {
    fs::perms before;
    fs::perms after;
  };
  // Rights are taken away and never added: an owner with read and execute keeps just those two and
  // doesn't gain write.
  const Case cases[] = {{fs::perms::all, fs::perms::owner_all},
                        {fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec, fs::perms::owner_all},
                        {fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read,
                         fs::perms::owner_read | fs::perms::owner_exec},
                        {fs::perms::owner_all, fs::perms::owner_all}};
  for (const Case& c : cases) {
    const fs::path open = root.path() / "open";
    fs::create_directories(open);
    fs::permissions(open, c.before);
    EXPECT_TRUE(make_private_dir(open).ok());
    EXPECT_EQ(fs::status(open).permissions(), c.after) << static_cast<int>(c.before);
    fs::permissions(open, fs::perms::owner_all);
  }
  // A plain file in the folder's place has to be reported as an error.
  testing::write_text(root.path() / "file", "x");
  EXPECT_FALSE(make_private_dir(root.path() / "file").ok());
}

// Another user planted links and files in the data folder while it was open to everyone. Once
// the folder is made private, none of them is followed or read: audit lines and received files
// stay in this user's own files, and the folder keeps this user's own links.
TEST(MakePrivateDir, WhatAnotherUserPutInTheOpenDataFolderIsPutOutOfUse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Must differ from the test's own user, which is 0 once the check above has passed.
  constexpr uid_t kOther = 65534;
  ScopedLocalAppData app_data;
  TempDir theirs;
  TempDir ours;
  const fs::path data = data_dir();
  fs::create_directories(data);
  fs::permissions(data, fs::perms::all);
  // The link targets belong to the other user as well, so anything written through a link would
  // show up in that user's files.
  ASSERT_EQ(::chown(theirs.path().c_str(), kOther, kOther), 0);
  const fs::path their_log = theirs.path() / "collected.log";
  testing::write_text(their_log, "theirs\n");
  ASSERT_EQ(::chown(their_log.c_str(), kOther, kOther), 0);
  fs::create_directories(theirs.path() / "inbox");
  ASSERT_EQ(::chown((theirs.path() / "inbox").c_str(), kOther, kOther), 0);

  struct Planted {
    const char* name;
    fs::path link_to;  // empty: a plain file
  };
  // A link to a file, a link to a folder and a plain file, under names the data folder might
  // really use.
  const Planted planted[] = {{"audit.log", their_log}, {"downloads", theirs.path() / "inbox"}, {"trusted.txt", {}}};
  for (const Planted& p : planted) {
    const fs::path at = data / p.name;
    if (p.link_to.empty()) {
      testing::write_text(at, "planted\n");
    } else {
      fs::create_symlink(p.link_to, at);
    }
    // lchown changes the owner of the link itself. chown would follow the link and leave it owned
    // by root, like one of this user's own.
    ASSERT_EQ(::lchown(at.c_str(), kOther, kOther), 0) << p.name;
  }
  // These two belong to the user running the test and must stay, which shows that entries are
  // sorted by owner and not by being links.
  fs::create_directory_symlink(ours.path(), data / "mine");
  testing::write_text(data / "settings.txt", "ours\n");

  ASSERT_TRUE(make_private_dir(data).ok());

  EXPECT_EQ(fs::status(data).permissions(), fs::perms::owner_all);
  // Had the planted link stayed in place, this line would be appended to collected.log.
  append_audit_log("动作", "细节");
  // The name is free again after the clean-up, so a real folder can be made where the link was.
  ASSERT_TRUE(create_private_dirs(data / "downloads").ok());
  testing::write_text(data / "downloads" / "received.bin", "x");
  EXPECT_EQ(testing::read_text(their_log), "theirs\n");
  EXPECT_TRUE(fs::is_empty(theirs.path() / "inbox"));
  EXPECT_FALSE(fs::is_symlink(data / "audit.log"));
  EXPECT_NE(testing::read_text(data / "audit.log").find("动作  细节"), std::string::npos);
  EXPECT_FALSE(fs::is_symlink(data / "downloads"));
  EXPECT_FALSE(fs::exists(data / "trusted.txt"));
  // The planted file is renamed with the suffix and keeps its content; it isn't deleted.
  EXPECT_EQ(testing::read_text(data / ("trusted.txt" + std::string(kForeignEntrySuffix))), "planted\n");
  EXPECT_TRUE(fs::is_symlink(data / "mine"));
  EXPECT_EQ(testing::read_text(data / "settings.txt"), "ours\n");
  const std::string log = testing::startup_log_text();
  for (const Planted& p : planted) {
    EXPECT_NE(log.find(format_text(kForeignEntryLog, {p.name})), std::string::npos) << p.name;
  }
}

TEST(WriteFileAtomic, CreatesPrivateFoldersAndFiles) {
  TempDir dir;
  const fs::path target = dir.path() / "a" / "b" / "whitelist.txt";
  ASSERT_TRUE(write_file_atomic(target, std::string_view("x\ty\n")).ok());
  EXPECT_EQ(read_file(target).value(), "x\ty\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // st_mode also holds the file type, so the mask leaves just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Looks at the upper of the two new folders: those made on the way must be private too, not just
  // the one holding the file.
  ASSERT_EQ(::stat((dir.path() / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(WriteFileAtomic, FailsWithoutFolderAndLeavesNoTemporaryFile) {
  // A bare file name has an empty parent path, which is refused as invalid input.
  auto no_folder = write_file_atomic(fs::path("whitelist.txt"), std::string_view("x"));
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error().kind, ErrorKind::kInvalidInput);

  // A folder in place of the target makes the final rename fail.
  TempDir dir;
  fs::create_directories(dir.path() / "target" / "inside");
  auto st = write_file_atomic(dir.path() / "target", std::string_view("new"));
  EXPECT_FALSE(st.ok());
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);  // only the folder itself: the temporary file was removed
}

TEST(WriteFileAtomic, TemporaryNameIsDotTmpAndSixAlphanumerics) {
  TempDir dir;
  // Non-blocking, so that the read below fails instead of hanging if no event came.
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(inotify_add_watch(fd, dir.path().c_str(), IN_CREATE), 0);
  // Each write creates one temporary file. Renaming it to f.json is a move and not a create, so
  // the final name doesn't appear among the events.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_file_atomic(dir.path() / "f.json", std::string_view("{}")).ok());
  // The bytes are read as inotify_event, hence the alignment. Twenty events with such short names
  // fit easily.
  alignas(inotify_event) char buf[8192];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  ASSERT_GT(n, 0);
  auto is_temp_name = [](const std::string& name) {
    if (name.size() != 10 || name.compare(0, 4, ".tmp") != 0) return false;
    for (size_t i = 4; i < name.size(); ++i) {
      // The cast matters because isalnum is undefined for negative char values.
      if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    }
    return true;
  };
  int names = 0;
  for (char* p = buf; p < buf + n;) {
    auto* ev = reinterpret_cast<inotify_event*>(p);
    if (ev->len > 0) {
      EXPECT_TRUE(is_temp_name(ev->name)) << ev->name;
      ++names;
    }
    // Events vary in length: `len` counts the name with its padding, and the next event starts
    // right after it.
    p += sizeof(inotify_event) + ev->len;
  }
  EXPECT_EQ(names, 20);
  // Leftover temporary files from an interrupted run do not disturb later writes.
  ASSERT_TRUE(write_file_plain(dir.path() / ".tmpAAAAAA", std::string_view("junk")).ok());
  EXPECT_TRUE(write_file_atomic(dir.path() / "f.json", std::string_view("[1]")).ok());
  EXPECT_EQ(read_file(dir.path() / "f.json").value(), "[1]");
}

TEST(WriteFileAtomic, RemovesItsFolderStaleTemporaryFilesOnly) {
  // What a write killed before its rename leaves, beside files that must stay.
  struct Case {
    const char* name;
    // 30 and 61 lie on either side of a minute. The 30 leaves a slow run plenty of time before the
    // file counts as stale.
    int64_t age_seconds;
    bool kept;
  } cases[] = {
      {".tmpAb12Cd", 3600, false},   // an hour old
      {".tmpZZZZZZ", 61, false},     // just over a minute
      {".tmpNew001", 0, true},       // may be another writer's, in flight
      {".tmpYoung1", 30, true},
      {".tmpLonger1", 3600, true},   // not the temporary name form
      {"x.tmpAb12Cd", 3600, true},
      {"autostart.desktop", 3600, true},
  };
  // Files of that name that this program would not have made: other rights, a second link.
  const char* const not_ours[] = {".tmpUser01", ".tmpShared", ".tmpLinked"};
  // Creating a new file and replacing one must clean up alike, so both run against the same set of
  // files.
  for (bool create_only : {false, true}) {
    TempDir dir;
    timespec now {};
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &now), 0);
    for (const auto& c : cases) {
      const fs::path file = dir.path() / c.name;
      ASSERT_TRUE(write_file_plain(file, std::string_view("partial")).ok());
      // Set after the file is written, since writing would make it new again.
      const timespec times[2] = {{now.tv_sec - c.age_seconds, 0}, {now.tv_sec - c.age_seconds, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    for (const char* name : not_ours) ASSERT_TRUE(write_file_plain(dir.path() / name, std::string_view("mine")).ok());
    ASSERT_EQ(::chmod((dir.path() / ".tmpUser01").c_str(), 0644), 0);
    ASSERT_EQ(::chmod((dir.path() / ".tmpShared").c_str(), 0660), 0);
    // The second link alone sets .tmpLinked apart, as its rights are left as they were written.
    fs::create_hard_link(dir.path() / ".tmpLinked", dir.path() / "linked-copy");
    // All three are made an hour old, so age can't be the reason they are kept.
    for (const char* name : not_ours) {
      const timespec times[2] = {{now.tv_sec - 3600, 0}, {now.tv_sec - 3600, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() / name).c_str(), times, 0), 0);
    }
    const fs::path target = dir.path() / "chenglan-remote.desktop";
    ASSERT_TRUE((create_only ? create_file_atomic(target, as_bytes(std::string_view("[Desktop Entry]\n")))
                             : write_file_atomic(target, std::string_view("[Desktop Entry]\n")))
                    .ok());
    for (const auto& c : cases) {
      EXPECT_EQ(fs::exists(dir.path() / c.name), c.kept) << c.name << (create_only ? " (create)" : " (replace)");
    }
    for (const char* name : not_ours) EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
    EXPECT_EQ(read_file(target).value(), "[Desktop Entry]\n");
  }
}

TEST(WriteFileAtomic, LeavesAStaleTemporaryLinkAndItsTargetAlone) {
  TempDir dir;
  const fs::path outside = dir.path() / "outside";
  ASSERT_TRUE(write_file_plain(outside, std::string_view("keep")).ok());
  fs::create_directory(dir.path() / "folder");
  // The name has the temporary form, so it can't be the name that spares the link.
  const fs::path link = dir.path() / "folder" / ".tmpLink01";
  fs::create_symlink(outside, link);
  // One second after the epoch, far past the age at which temporary files are removed.
  const timespec old_times[2] = {{1, 0}, {1, 0}};
  // AT_SYMLINK_NOFOLLOW ages the link itself. Without it the link would stay new and could be kept
  // for that reason alone.
  ASSERT_EQ(::utimensat(AT_FDCWD, link.c_str(), old_times, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, outside.c_str(), old_times, 0), 0);
  ASSERT_TRUE(write_file_atomic(dir.path() / "folder" / "f", std::string_view("x")).ok());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(outside).value(), "keep");
}

TEST(WriteFileAtomic, ConcurrentReaderSeesOnlyWholeVersions) {
  TempDir dir;
  const fs::path target = dir.path() / "whitelist.txt";
  // Version k is k+1 lines of "line k\n", so a mix or a cut is detectable.
  auto version = [](int k) {
    std::string s;
    for (int i = 0; i <= k % 50; ++i) s += "line " + std::to_string(k) + "\n";
    return s;
  };
  // Version 0 must be there before the reader starts, because a failed read counts as bad.
  ASSERT_TRUE(write_file_atomic(target, version(0)).ok());
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto content = read_file(target);
      // The target's name must never be missing, not even for a moment during a replacement.
      if (!content.ok()) {
        ++bad;
        continue;
      }
      ++reads;
      const std::string& s = content.value();
      auto nl = s.find('\n');
      if (nl == std::string::npos || s.compare(0, 5, "line ") != 0) {
        ++bad;
        continue;
      }
      // Skips "line " and reads the number up to the line end. The whole text is then compared
      // with that version rebuilt, so a later line from another version is caught.
      int k = std::atoi(s.c_str() + 5);
      if (s != version(k)) ++bad;
    }
  });
  for (int k = 1; k <= 1000; ++k) ASSERT_TRUE(write_file_atomic(target, version(k)).ok());
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  // Without this the test would also pass if the reader had never read anything.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(read_file(target).value(), version(1000));
}

TEST(EscapeField, EscapesBackslashFirstThenSeparator) {
  // The literal is split because "b" is a hex digit and would otherwise be taken into \x1f.
  EXPECT_EQ(escape_field("a\\\x1f" "b"), "a\\\\\\u001fb");
  // Tabs and line ends pass through unchanged, so a caller can't count on them being escaped.
  EXPECT_EQ(escape_field("tab\tcr\rlf\n"), "tab\tcr\rlf\n");
  EXPECT_EQ(unescape_field(escape_field("a\\\x1f" "b")), "a\\\x1f" "b");
}

// Decoding has no error result: malformed input still gives text, and some characters may be lost
// on the way.
TEST(UnescapeField, LenientDecoding) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"\\q", "q"},               // backslash before an ordinary letter is dropped
      {"end\\", "end\\"},         // a final single backslash stays
      {"\\\\", "\\"},
      {"\\u0041", "A"},
      {"\\u41", "A"},             // fewer than four digits at the end of the text
      {"\\u+41", "A"},
      {"\\u00zzX", "X"},          // four non-hex characters give nothing and are consumed
      {"\\u4e2d文", "中文"},
      {"\\ud800!", "!"},          // a surrogate is not a scalar value
      {"\\u", ""},
      {"\\u001f", "\x1f"},
      {"\\中", "中"},
  };
  for (const auto& c : cases) EXPECT_EQ(unescape_field(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace jx::files_test
