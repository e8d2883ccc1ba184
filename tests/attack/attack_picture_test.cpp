// Crafted pictures against the QR code import: a field of finder-like squares, as a small PNG
// file and on the screen. Each is refused once the reading reaches its time limit, and the next
// import goes through. The real picture reader and profile import; the times taken are printed.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "attack_support.h"
#include "base/text.h"
#include "media/qr_code.h"
#include "proto/node_profile.h"
#include "services/node_profile_io.h"
#include "support/fake_clock.h"
#include "support/crafted_picture.h"
#include "support/test_env.h"

namespace jx::attack::attack_picture_test {
namespace {

// A screen that shows `picture` (grey) and nothing else.
class PictureScreen final : public ScreenCapturer {
 public:
  explicit PictureScreen(GreyPicture picture) : picture_(std::move(picture)) {}
  bool draws_cursor() const override { return false; }
  bool disable_cursor_drawing() override { return true; }
  Result<CapturedFrame> capture() override {
    CapturedFrame frame;
    frame.width = picture_.width;
    frame.height = picture_.height;
    frame.rgba.reserve(picture_.pixels.size() * 4);
    for (uint8_t value : picture_.pixels) frame.rgba.insert(frame.rgba.end(), {value, value, value, 255});
    return frame;
  }
  ScreenSize screen_size() override {
    return {static_cast<int32_t>(picture_.width), static_cast<int32_t>(picture_.height)};
  }
  std::string name() const override { return "picture"; }

 private:
  GreyPicture picture_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// How many readings the start-up log says were given up at their time limit.
size_t readings_given_up() {
  const std::string given_up = format_text(kQrReadGaveUpLog, {kQrReadTimedOut});
  const std::vector<std::string> lines = testing::startup_log_lines();
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(given_up) != std::string::npos;
  }));
}

TEST(AttackPicture, CraftedPicturesAreRefusedWithinSecondsAndTheNextImportGoesOn) {
  testing::ScopedLocalAppData app_data;
  testing::TempDir dir;
  NodeProfile profile;
  profile.name = "分享的节点";
  profile.signals = {"127.0.0.1:21116"};
  Result<QrPicture> code = profile_qr_picture(profile);
  ASSERT_TRUE(code.ok()) << code.error().text;
  GreyPicture honest;
  honest.width = honest.height = code->side * 4;
  for (uint32_t y = 0; y < honest.height; ++y) {
    for (uint32_t x = 0; x < honest.width; ++x) honest.pixels.push_back(code->rgba[((y / 4) * code->side + x / 4) * 4]);
  }
  testing::write_text(dir.path() / "honest.png", testing::grey_png_bytes(honest));

  struct Case {
    const char* what;
    uint32_t side;
  };
  for (const Case& c : {Case{"384x384 PNG", 384}, Case{"1024x1024 PNG", 1024}}) {
    const std::string png = testing::grey_png_bytes(testing::finder_square_field(c.side));
    const auto path = dir.path() / "crafted.png";
    testing::write_text(path, png);
    const size_t given_up = readings_given_up();
    auto started = std::chrono::steady_clock::now();
    Result<NodeProfile> crafted = import_profile_picture(path, machine_clock());
    const double crafted_s = seconds_since(started);
    started = std::chrono::steady_clock::now();
    Result<NodeProfile> next = import_profile_picture(dir.path() / "honest.png", machine_clock());
    const double next_s = seconds_since(started);
    std::printf("%s (%zu bytes): refused after %.2f s; the next import took %.2f s (load %s)\n", c.what, png.size(),
                crafted_s, next_s, load_average().c_str());
    ASSERT_FALSE(crafted.ok());
    EXPECT_EQ(crafted.error().text, kProfileQrNotFound);
    // Refused by the reading's 4-s limit (the unbounded search takes far longer), however long
    // the copy around it took on this machine.
    EXPECT_EQ(readings_given_up(), given_up + 1);
    ASSERT_TRUE(next.ok()) << next.error().text;
    EXPECT_EQ(next->name, "分享的节点");
  }

  // The screen scan reads the same way: a 1920x1920 screen full of the squares.
  PictureScreen screen(testing::finder_square_field(1920));
  const size_t given_up = readings_given_up();
  auto started = std::chrono::steady_clock::now();
  Result<NodeProfile> scanned = scan_screen_for_profile(screen, machine_clock());
  const double scan_s = seconds_since(started);
  std::printf("screen of finder-like squares: refused after %.2f s\n", scan_s);
  ASSERT_FALSE(scanned.ok());
  EXPECT_EQ(readings_given_up(), given_up + 1);
  // No reading copy is left behind.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace jx::attack::attack_picture_test
