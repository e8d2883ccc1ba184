// The RustDesk launcher: where the client is found, the accepted portable release, the command
// for an ID, and one start with a scripted client.
#include "services/rustdesk.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/text.h"
#include "crypto/sha256.h"
#include "support/eventually.h"
#include "support/scripted_tailscale.h"
#include "support/test_env.h"

namespace jx::rustdesk_test {
namespace {

namespace fs = std::filesystem;

using testing::read_text;
using testing::write_script;

// The result has the form of `rustdesk_portable_sha256`: 32 bytes as 64 hex digits, so the last
// digit has index 63.
std::string hex_digest(std::string_view bytes) {
  const Key32 sum = sha256(bytes);
  return to_hex(ByteView(sum.data(), sum.size()));
}

// The checks build on one another: `programs` and both folders are carried from step to step.
// While the install folder is empty, the search falls through to the program's own folder. There
// the portable file counts only if its length and digest both match.
TEST(RustDeskFind, InstalledFirstThenOnlyTheExactPortableRelease) {
  testing::TempDir installed, beside;
  const std::string portable_body = "#!/bin/sh\nexit 0\n" + std::string(70'000, '#');  // spans two blocks
  std::ofstream(beside.path() / std::string(kRustDeskPortableName), std::ios::binary) << portable_body;
  chmod((beside.path() / std::string(kRustDeskPortableName)).c_str(), 0755);
  OutsidePrograms programs;
  programs.install_dirs = {installed.path()};
  programs.program_dir = beside.path();
  // 17 bytes of script and 70,000 filler characters make 70,017.
  programs.rustdesk_portable_length = portable_body.size();
  programs.rustdesk_portable_sha256 = hex_digest(portable_body);
  EXPECT_EQ(find_rustdesk(programs).value(), beside.path() / std::string(kRustDeskPortableName));

  write_script(installed.path() / "rustdesk", "exit 0\n");
  EXPECT_EQ(find_rustdesk(programs).value(), installed.path() / "rustdesk");
  // The script has to go first, because a folder cannot be created under the name of an existing
  // file.
  fs::remove(installed.path() / "rustdesk");
  fs::create_directory(installed.path() / "rustdesk");  // a folder is not the program
  EXPECT_EQ(find_rustdesk(programs).value(), beside.path() / std::string(kRustDeskPortableName));

  struct Case {
    const char* what;
    uint64_t length;
    std::string digest;
  };
  // Changes the last digit only: '0' becomes '1' and anything else becomes '0', so the result
  // differs from the true digest whatever the body hashes to.
  std::string one_off = programs.rustdesk_portable_sha256;
  one_off[63] = one_off[63] == '0' ? '1' : '0';
  const Case refused[] = {
      {"length one byte off", portable_body.size() + 1, programs.rustdesk_portable_sha256},
      {"digest one digit off", portable_body.size(), one_off},
      {"no release known (the shipped constants)", 0, ""},
  };
  // Each case starts from a copy of the settings that worked above. The file on disk stays the
  // same and only the expected values move, for example to 70,018 bytes. A file that does not
  // match is reported just like one that is absent.
  for (const Case& c : refused) {
    OutsidePrograms p = programs;
    p.rustdesk_portable_length = c.length;
    p.rustdesk_portable_sha256 = c.digest;
    Result<fs::path> found = find_rustdesk(p);
    ASSERT_FALSE(found.ok()) << c.what;
    EXPECT_EQ(found.error().text, "No such file or directory") << c.what;
  }
  // Length and digest are right again here, so the empty program folder alone causes the failure.
  OutsidePrograms no_folder = programs;
  no_folder.program_dir.clear();
  EXPECT_FALSE(find_rustdesk(no_folder).ok());
}

// An empty ID is valid and starts the client without arguments. Otherwise only ASCII digits pass,
// which also keeps an ID such as "--help" from reaching the client as an option.
TEST(RustDeskCommand, IdTable) {
  struct Case {
    std::string id;
    std::optional<std::vector<std::string>> arguments;  // none: refused
  };
  const Case cases[] = {
      {"", std::vector<std::string>{}},
      {"123456", std::vector<std::string>{"--connect", "123456"}},
      {"123456789", std::vector<std::string>{"--connect", "123456789"}},
      {"12a", std::nullopt},
      {"12 3", std::nullopt},
      {"--help", std::nullopt},
      {"١٢٣", std::nullopt},  // non-ASCII digits
  };
  for (const Case& c : cases) {
    Result<LaunchSpec> spec = rustdesk_command("/usr/bin/rustdesk", c.id);
    if (!c.arguments) {
      ASSERT_FALSE(spec.ok()) << c.id;
      EXPECT_EQ(spec.error().text, "Invalid argument");
      continue;
    }
    ASSERT_TRUE(spec.ok()) << c.id;
    EXPECT_EQ(spec->program, "/usr/bin/rustdesk");
    EXPECT_EQ(spec->arguments, *c.arguments) << c.id;
  }
}

// The launch function is called directly on the test's thread, so its report is already in the
// channel when it returns and `try_recv` need not wait. The started client is a process of its own
// and may write its file later.
TEST(RustDeskLaunch, StartsTheClientWithTheIdAndReportsOnce) {
  testing::TempDir folder;
  // Each argument is written with a bar after it, and `$$`, the shell's process id, gives each
  // start its own file. Without arguments `printf` still applies its format once, which leaves a
  // single "|".
  write_script(folder.path() / "rustdesk", "printf '%s|' \"$@\" > \"$(dirname \"$0\")/args.$$\"\n");
  OutsidePrograms programs;
  programs.install_dirs = {folder.path()};
  for (const char* id : {"123456", ""}) {
    // A new channel for each start: the sender is moved into the call, so the disconnect checked
    // below belongs to this start alone.
    auto [sender, receiver] = make_channel<Status>();
    rustdesk_launch_thread(programs, std::move(sender), id, std::make_shared<NullRepaintHandle>());
    Received<Status> got = receiver.try_recv();
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got.value->ok()) << got.value->error().text;
    EXPECT_EQ(receiver.try_recv().status, RecvStatus::kDisconnected);  // exactly one report
  }
  std::vector<std::string> logged;
  ASSERT_TRUE(testing::eventually([&] {
    // The folder is read afresh on each attempt, so results of an earlier attempt must not pile
    // up.
    logged.clear();
    // The folder also holds the `rustdesk` script itself, hence the prefix check.
    for (const auto& entry : fs::directory_iterator(folder.path())) {
      if (entry.path().filename().string().rfind("args.", 0) == 0) logged.push_back(read_text(entry.path()));
    }
    // Folder order and process ids are not predictable. Sorting puts "--connect|123456|" before
    // "|", because '-' comes before '|' in ASCII.
    std::sort(logged.begin(), logged.end());
    // The shell creates each file before its one write fills it.
    return logged.size() == 2 && std::none_of(logged.begin(), logged.end(), [](const std::string& text) { return text.empty(); });
  }));
  EXPECT_EQ(logged, (std::vector<std::string>{"--connect|123456|", "|"}));  // "|": no arguments

  // A start that finds no client must still send its one report, here with a null repaint handle.
  OutsidePrograms none;
  none.install_dirs = {};
  auto [sender, receiver] = make_channel<Status>();
  rustdesk_launch_thread(none, std::move(sender), "", nullptr);
  Received<Status> got = receiver.try_recv();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value->error().text, "No such file or directory");
}

}  // namespace
}  // namespace jx::rustdesk_test
