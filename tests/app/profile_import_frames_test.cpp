// Node-profile imports through the open-file dialog in headless frames: the dialog program's
// failure, a cancelled dialog, a chosen JSON file and a chosen picture without a code, each
// arriving as a job result with the import buttons enabled again.
#include <sys/stat.h>

#include <fstream>

#include "frame_update_fixture.h"
#include "services/node_profile_io.h"
#include "support/eventually.h"
#include "views/node_profile_panel.h"

namespace jx::profile_import_frames_test {
namespace {

// A white 24-bit BMP of 8 × 8 pixels.
std::string white_bmp() {
  constexpr uint32_t kSide = 8;
  constexpr uint32_t kPixelBytes = kSide * kSide * 3;  // rows of 24 bytes need no padding
  std::string bmp = "BM";
  auto put = [&](uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) bmp.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  put(54 + kPixelBytes, 4);
  put(0, 4);
  put(54, 4);
  put(40, 4);
  put(kSide, 4);
  put(kSide, 4);
  put(1, 2);
  put(24, 2);
  put(0, 4);
  put(kPixelBytes, 4);
  put(2835, 4);
  put(2835, 4);
  put(0, 4);
  put(0, 4);
  bmp.append(kPixelBytes, '\xff');
  return bmp;
}

TEST_F(FrameUpdate, ProfileFileImportsThroughTheOpenDialog) {
  testing::TempDir dir;
  NodeProfile office;
  office.name = "上海办公室";
  office.signals = {"node-a:21116", "node-b:21116"};
  office.policy = {WirePolicyKind::kLockedSignal, "node-b:21116"};
  const std::filesystem::path json = dir.path() / "office.json";
  std::ofstream(json, std::ios::binary) << node_profile_to_json(office).value();
  const std::filesystem::path blank = dir.path() / "blank.bmp";
  std::ofstream(blank, std::ios::binary) << white_bmp();

  using Source = action::ProfileImportSource;
  const struct {
    const char* what;
    Source source;
    std::string dialog;  // the dialog program's body
    std::string message;
    const char* preview;  // the previewed profile's name; none when null
  } cases[] = {
      {"failing dialog", Source::kJsonFile, "exit 3", "文件选择器错误 0x3", nullptr},
      {"failing dialog for a picture", Source::kPictureFile, "exit 5", "文件选择器错误 0x5", nullptr},
      {"cancelled: the message stays", Source::kPictureFile, "exit 1", "之前的消息", nullptr},
      {"json file", Source::kJsonFile, "echo '" + json.string() + "'", "", "上海办公室"},
      {"picture without a code", Source::kPictureFile, "echo '" + blank.string() + "'",
       std::string(kProfileQrNotFound), nullptr},
  };
  const std::filesystem::path script = dir.path() / "dialog.sh";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(script) << "#!/bin/sh\n[ \"$*\" = \"--file-selection\" ] || exit 9\n" << c.dialog << "\n";
    ::chmod(script.c_str(), 0700);
    app->file_dialog_program = script.string();
    NodeProfilePanel& panel = app->views.profile_panel;
    panel.preview.reset();
    panel.message = "之前的消息";
    app->views.actions.push_back(action::ImportProfile{c.source});
    frame();
    EXPECT_TRUE(app->profile_jobs.report().import_running);
    ASSERT_TRUE(testing::eventually([&] {
      frame();
      return !app->ui.services.profile_jobs.import_running;
    }));
    EXPECT_EQ(panel.message, c.message);
    ASSERT_EQ(panel.preview.has_value(), c.preview != nullptr);
    if (c.preview != nullptr) {
      EXPECT_EQ(panel.preview->name, c.preview);
      EXPECT_EQ(panel.preview->policy.address, "node-b:21116");
    }
    EXPECT_FALSE(app->profile_jobs.import_running());
  }
}

}  // namespace
}  // namespace jx::profile_import_frames_test
