// Two instances in one loopback namespace, each on its own Xvfb display: B connects to A by
// address, A accepts with the files right, B opens the main pages from the session tools bar
// and sends a file through "选择文件" (a stand-in dialog program named zenity first on PATH);
// the file arrives in A's downloads folder unchanged.

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "program_under_x.h"

namespace jx {
namespace {

namespace fs = std::filesystem;
using testing::ProgramInstance;
using testing::ScopedPathFront;
using testing::XDisplayServer;

constexpr PixelRect kAboveToasts{0, 0, 1000, 540};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(FileSendBetweenInstances, PickedFileArrivesUnchanged) {
  testing::TempDir home_a;
  testing::TempDir home_b;
  testing::TempDir tools;
  XDisplayServer display_a;
  XDisplayServer display_b;
  if (display_a.not_installed()) GTEST_SKIP() << display_a.error();
  ASSERT_TRUE(display_a.ok()) << display_a.error();
  ASSERT_TRUE(display_b.ok()) << display_b.error();
  Display* xa = display_a.display();
  Display* xb = display_b.display();

  // The file B sends, and the dialog program that "chooses" it.
  std::string content;
  for (int i = 0; i < 200'000; ++i) content.push_back(static_cast<char>((i * 131 + i / 7) & 0xff));
  const fs::path chosen = tools.path() / "季度报告.bin";
  std::ofstream(chosen, std::ios::binary) << content;
  const fs::path zenity = tools.path() / "zenity";
  std::ofstream(zenity) << "#!/bin/sh\nprintf '%s\\n' '" << chosen.string() << "'\n";
  fs::permissions(zenity, fs::perms::owner_all);
  ScopedPathFront path(tools.path());

  ProgramInstance a(display_a.name(), home_a.path());
  ASSERT_TRUE(testing::wait_for_log(home_a.path(), " 已就绪")) << testing::startup_log(home_a.path());
  const std::string port = testing::data_port_from_log(home_a.path());
  ASSERT_FALSE(port.empty()) << testing::startup_log(home_a.path());
  const Window window_a = testing::find_program_window(xa);
  ASSERT_NE(window_a, 0u);
  ASSERT_TRUE(testing::wait_for_settled_window(xa, window_a)) << testing::startup_log(home_a.path());
  const std::string password = testing::copy_one_time_password(xa);
  ASSERT_EQ(password.size(), 8u);

  ProgramInstance b(display_b.name(), home_b.path());
  ASSERT_TRUE(testing::wait_for_log(home_b.path(), "界面构建完成"));
  const Window window_b = testing::find_program_window(xb);
  ASSERT_NE(window_b, 0u);
  ASSERT_TRUE(testing::wait_for_settled_window(xb, window_b)) << testing::startup_log(home_b.path());
  ASSERT_TRUE(testing::enter_address_and_password(xb, window_b, "127.0.0.1:" + port, password));
  const std::vector<uint32_t> before_request = testing::window_pixels(xa, window_a, kAboveToasts);
  testing::click_at(xb, 429, 394);

  ASSERT_TRUE(testing::wait_for_window_change(xa, window_a, before_request, kAboveToasts, 0.5));
  // A ticks "文件" (the pointer rests on the box first, so that only the tick changes it) and
  // accepts.
  constexpr PixelRect kFilesBox{480, 313, 30, 30};
  testing::move_pointer(xa, 495, 328);
  ASSERT_TRUE(testing::wait_for_settled_window(xa, window_a, kFilesBox));
  const std::vector<uint32_t> unticked = testing::window_pixels(xa, window_a, kFilesBox);
  testing::click_at(xa, 495, 328);
  ASSERT_TRUE(testing::wait_for_window_change(xa, window_a, unticked, kFilesBox));
  const std::vector<uint32_t> before_session = testing::window_pixels(xb, window_b);
  testing::click_at(xa, 634, 451);
  ASSERT_TRUE(testing::wait_for_window_change(xb, window_b, before_session, std::nullopt, 0.3));
  testing::screenshot(display_b.name(), "file_send_b_session.png");

  // B: "主界面" in the tools bar, then the file transfer page from the side panel.
  auto click_b = [&](int x, int y) {
    const std::vector<uint32_t> before = testing::window_pixels(xb, window_b);
    testing::click_at(xb, x, y);
    const bool changed = testing::wait_for_window_change(xb, window_b, before);
    testing::move_pointer(xb, 100, 420);
    return changed;
  };
  ASSERT_TRUE(click_b(208, 72));
  ASSERT_TRUE(click_b(100, 531));
  testing::screenshot(display_b.name(), "file_send_b_page.png");

  // "选择文件": the stand-in dialog names the file; A receives it whole.
  ASSERT_TRUE(click_b(604, 416));
  const fs::path arrived = home_a.path() / "data" / "chenglan-remote" / "downloads" / "季度报告.bin";
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(arrived) && read_all(arrived) == content; }))
      << "B:\n" << testing::startup_log(home_b.path()) << "A:\n" << testing::startup_log(home_a.path());
  ASSERT_TRUE(testing::wait_for_settled_window(xb, window_b));
  testing::screenshot(display_b.name(), "file_send_b_done.png");
  EXPECT_NE(testing::audit_log(home_a.path()).find("季度报告.bin"), std::string::npos);
}

}  // namespace
}  // namespace jx
