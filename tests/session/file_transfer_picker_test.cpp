/*
 * Runs the file picker against small shell scripts that take the place of a dialog program, and
 * checks how the script's output and exit status turn into a chosen path, no choice or an error
 * text. A second test names programs that do not exist.
 */
#include "session/file_transfer_picker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "support/eventually.h"
#include "support/test_env.h"

namespace jx::file_transfer_picker_test {
namespace {

namespace fs = std::filesystem;

// A stand-in dialog program: a shell script that checks its argument and then behaves as told.
std::string fake_dialog(const fs::path& folder, const std::string& behaviour) {
  const fs::path path = folder / "dialog.sh";
  // The temporary stream closes at the end of this statement; Linux refuses to execute a file that
  // is still open for writing.
  std::ofstream(path) << "#!/bin/sh\n[ \"$1\" = \"--file-selection\" ] || exit 9\n" << behaviour << "\n";
  ::chmod(path.c_str(), 0700);
  return path.string();
}

TEST(FilePickerTest, DialogOutcomes) {
  // Status 1 is a success without a path, while 5 and 255 are errors shown in hex. A dialog killed
  // by SIGKILL shows as 0x89, which is 128 + 9.
  const struct {
    std::string behaviour;
    std::optional<std::string> chosen;  // when it succeeds
    std::string error;                  // when it fails
  } cases[] = {
      {"echo '/home/u/a b.txt'", "/home/u/a b.txt", ""},      {"exit 1", std::nullopt, ""},
      {"exit 5", std::nullopt, "文件选择器错误 0x5"},         {"exit 255", std::nullopt, "文件选择器错误 0xff"},
      {"kill -KILL $$", std::nullopt, "文件选择器错误 0x89"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    PickedFile picked = pick_open_file(fake_dialog(dir.path(), c.behaviour));
    if (!c.error.empty()) {
      ASSERT_FALSE(picked.ok()) << c.behaviour;
      EXPECT_EQ(picked.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(picked.ok()) << c.behaviour << ": " << picked.error().text;
    EXPECT_EQ(picked->has_value(), c.chosen.has_value()) << c.behaviour;
    if (c.chosen) {
      EXPECT_EQ(picked->value(), fs::path(*c.chosen));
    }
  }
}

TEST(FilePickerTest, MissingProgram) {
  PickedFile missing = pick_open_file("/nonexistent/zenity");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "无法打开文件选择器：本机没有安装 /nonexistent/zenity，请先安装它");
  EXPECT_EQ(pick_open_file("jx-no-such-dialog").error().text, "无法打开文件选择器：本机没有安装 jx-no-such-dialog，请先安装它");
}

}  // namespace
}  // namespace jx::file_transfer_picker_test
