// The real program under a private Xvfb whose 1920 × 1080 screen its window fills: the rights of
// a trusted device and the picture settings of one device, changed on the settings page, are
// found again after a clean exit and a new start, on screen (pixel probes of the check boxes,
// the picture editor as drawn) and in the stored files.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "session/video_settings.h"
#include "store/recent.h"
#include "store/trust.h"
#include "support/test_env.h"
// Xlib last (through this header): its macros would hide names of the headers above.
#include "screen_program.h"

namespace jx::pages_restart_test {
namespace {

namespace fs = std::filesystem;

constexpr ScreenSize kScreen{1920, 1080};
constexpr PageItem kSettingsItem{"settings", "设置"};
constexpr uint32_t kLightAccent = 0x2C6EF2;

// The rights' boxes of a trusted device's row, named "trust-<row>-<label>", in the order of
// `HostPermissions`' fields.
constexpr std::string_view kRightLabels[] = {"键鼠", "剪贴板", "文件", "终端", "Sunshine 串流", "端口转发"};
constexpr bool HostPermissions::*kRightFields[] = {&HostPermissions::input,           &HostPermissions::clipboard,
                                                   &HostPermissions::files,           &HostPermissions::terminal,
                                                   &HostPermissions::sunshine_stream, &HostPermissions::port_forward};
// The toast of stored rights.
constexpr std::string_view kRightsSavedToast = "已更新权限；该设备需重新连接";

// The section "画面": the device chooser and its entries ("新设备默认值", then the recent
// connections), the bitrate list and its "8 Mbps", the frame-rate slider (its right end is 60 fps
// whatever the value was), the quality list and its "精细".
constexpr std::string_view kChooser = "device-quality";
constexpr std::string_view kChooserDefaults = "quality-default";
constexpr std::string_view kChooserFirstRecent = "quality-choice-0";
constexpr std::string_view kBitrate = "video-bitrate";
constexpr std::string_view kBitrate8Mbps = "video-bitrate:8 Mbps";
constexpr std::string_view kFps = "video-fps";
constexpr std::string_view kQuality = "video-quality";
constexpr std::string_view kQualityFine = "video-quality:精细";
// The part of the card that shows all of them: from the chooser's label "设备画质" to the quality
// list, with this margin around.
constexpr std::string_view kPictureLabel = "设备画质";
constexpr int kPictureCardMargin = 10;

const std::string kEditedDevice = "123456789";
const std::string kOtherDevice = "555666777";

HostPermissions rights_of(std::initializer_list<bool HostPermissions::*> on) {
  HostPermissions rights;
  for (bool HostPermissions::*field : on) rights.*field = true;
  return rights;
}

std::string rights_text(const HostPermissions& rights) {
  std::string text;
  for (bool HostPermissions::*field : kRightFields) text += rights.*field ? '1' : '0';
  return text;
}

// The stored picture settings of `key` in their file form, "(none)" without a file of its own.
std::string stored_picture(const std::string& key) {
  const std::optional<VideoSettings> stored = read_video_settings_file(key);
  return stored ? video_settings_to_json(*stored) : "(none)";
}

// The trusted devices in their file form.
std::string trust_text(const TrustedDevices& devices) {
  std::string text;
  for (const auto& [id, record] : devices) text += format_trust_line(id, record) + "\n";
  return text;
}

std::string right_box(int row, size_t right) {
  return "trust-" + std::to_string(row) + "-" + std::string(kRightLabels[right]);
}

// The rights the `row`th device of the open trusted list shows: a box (the square at the left
// end of its item) counts as ticked when its inside holds the accent of the check mark.
HostPermissions shown_rights(ScreenProgram& screen, int row) {
  HostPermissions rights;
  for (size_t i = 0; i < std::size(kRightFields); ++i) {
    const std::optional<PixelRect> item = testing::wait_for_item(screen.home(), right_box(row, i));
    if (!item) {
      ADD_FAILURE() << right_box(row, i) << " not shown";
      continue;
    }
    const std::vector<uint32_t> box = testing::window_pixels(
        screen.x.display(), screen.window, PixelRect{item->x + 2, item->y + 2, item->height - 4, item->height - 4});
    rights.*kRightFields[i] = std::find(box.begin(), box.end(), kLightAccent) != box.end();
  }
  return rights;
}

// The card's picture, taken where its items are drawn: the page's scroll offset can differ by a
// few pixels from one start to the next.
std::vector<uint32_t> picture_card(ScreenProgram& screen) {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool first = true;
  for (std::string_view name : {kPictureLabel, kChooser, kFps, kQuality}) {
    const std::optional<PixelRect> shown = testing::wait_for_item(screen.home(), name);
    if (!shown) {
      ADD_FAILURE() << name << " not shown";
      return {};
    }
    left = first ? shown->x : std::min(left, shown->x);
    top = first ? shown->y : std::min(top, shown->y);
    right = first ? static_cast<int>(shown->right()) : std::max(right, static_cast<int>(shown->right()));
    bottom = first ? static_cast<int>(shown->bottom()) : std::max(bottom, static_cast<int>(shown->bottom()));
    first = false;
  }
  const PixelRect card{left - kPictureCardMargin, top - kPictureCardMargin, right - left + 2 * kPictureCardMargin,
                       bottom - top + 2 * kPictureCardMargin};
  return testing::window_pixels(screen.x.display(), screen.window, card);
}

// The settings page, scrolled to its end and back up until the section "画面" shows from its top:
// the whole editor in view, the section "安全" below it.
bool open_picture_section(ScreenProgram& screen) {
  return screen.open_page(kSettingsItem) && screen.scroll_and_settle(40) && screen.scroll_to_item(kChooser) &&
         screen.scroll_to_item(kQuality);
}

// From anywhere on the settings page: the trusted list open, its last row in view.
bool open_trusted_list(ScreenProgram& screen) {
  return screen.scroll_to_item("管理") && screen.click_item_and_settle("管理") &&
         screen.scroll_to_item(right_box(1, std::size(kRightLabels) - 1));
}

// Clicks the check box of `right` in the `row`th device of the open trusted list and waits until
// `device`'s stored rights are `stored`, then until the toast of stored rights has gone from over
// the list. The store is the lasting sign of the click: the toast lives 3 s of real time, which a
// program starved by a loaded machine may spend without drawing it. The frame that stores the
// rights shows the toast, so a map written after the one current when the store changed, and
// without the toast, comes from after it. False when the store or the toast's end did not come.
bool tick_and_see_rights_stored(ScreenProgram& screen, int row, size_t right, const std::string& device,
                                const HostPermissions& stored) {
  if (!testing::click_item(screen.x.display(), screen.window, screen.home(), right_box(row, right))) return false;
  if (!testing::eventually([&] { return trusted_device_permissions(device) == stored; })) {
    ADD_FAILURE() << device << " stored " << rights_text(trusted_device_permissions(device).value_or(HostPermissions{}))
                  << ", not " << rights_text(stored);
    return false;
  }
  const unsigned long stored_at = testing::read_item_map(screen.home()).number;
  screen.rest_pointer();
  return testing::wait_for_map(screen.home(), stored_at,
                               [](const testing::ItemMap& map) { return map.find(kRightsSavedToast) == nullptr; }) &&
         testing::wait_for_settled_window(screen.x.display(), screen.window);
}

// Opens the drop-down list `list`, picks its entry `entry` and waits until the list has closed
// and the page settled.
bool pick(ScreenProgram& screen, std::string_view list, std::string_view entry) {
  return screen.click_item_and_settle(list) && screen.click_item_and_settle(entry);
}

// Clicks the right end of the slider `name` and waits until the page settled.
bool click_right_end(ScreenProgram& screen, std::string_view name) {
  const std::optional<PixelRect> track = testing::wait_for_item(screen.home(), name);
  return track && screen.click_and_settle(static_cast<int>(track->right()) - 2, track->y + track->height / 2);
}

TEST(PagesRestart, TrustedRightsAndDevicePictureSettingsAreKeptAfterACleanExit) {
  if (!testing::xvfb_installed()) GTEST_SKIP() << testing::kXvfbNotInstalled;
  testing::TempDir home;
  // The test reads and seeds the program's data folder through the stores themselves.
  testing::ScopedEnv data_root("LOCALAPPDATA", (home.path() / "data").string());
  fs::create_directories(data_dir());
  Key32 bound_key{};
  bound_key.fill(0x5A);
  const HostPermissions seeded_rights =
      rights_of({&HostPermissions::input, &HostPermissions::clipboard, &HostPermissions::files});
  const HostPermissions other_rights = rights_of({&HostPermissions::sunshine_stream});
  ASSERT_TRUE(save_trusted_device(kEditedDevice, TrustRecord{seeded_rights, bound_key}).ok());
  ASSERT_TRUE(save_trusted_device(kOtherDevice, TrustRecord{other_rights, std::nullopt}).ok());
  // New-device defaults other than the built-in ones: 720p, 2 Mbps, 20 fps, "快速".
  const VideoSettings defaults{1, 0, 1280, 2000, false, false, 20};
  ASSERT_TRUE(save_video_settings("", defaults).ok());
  std::ofstream(data_dir() / "recent.txt")
      << format_recent_connections({RecentConnection{kEditedDevice, "书房电脑", "刚刚", "P2P", 18, true}});

  // The device keeps the defaults' size and mode; its bitrate, frame rate and quality change.
  VideoSettings device_settings = defaults;
  device_settings.bitrate_kbps = 8000;
  device_settings.fps = 60;
  device_settings.quality = 2;
  // "剪贴板" off and "终端" on; the bound key stays.
  const HostPermissions edited_rights =
      rights_of({&HostPermissions::input, &HostPermissions::files, &HostPermissions::terminal});
  const TrustedDevices expected_trust{{kEditedDevice, TrustRecord{edited_rights, bound_key}},
                                      {kOtherDevice, TrustRecord{other_rights, std::nullopt}}};

  std::vector<uint32_t> defaults_shown;
  std::vector<uint32_t> device_shown;
  {
    ScreenProgram screen(kScreen, home.path());
    ASSERT_TRUE(screen.start());
    ASSERT_TRUE(open_picture_section(screen));
    defaults_shown = picture_card(screen);
    ASSERT_FALSE(defaults_shown.empty());

    // The device from the recent list: it shows the defaults until something changes.
    ASSERT_TRUE(pick(screen, kChooser, kChooserFirstRecent));
    ASSERT_TRUE(pick(screen, kBitrate, kBitrate8Mbps));
    ASSERT_TRUE(click_right_end(screen, kFps));
    ASSERT_TRUE(pick(screen, kQuality, kQualityFine));
    EXPECT_TRUE(testing::eventually([&] { return read_video_settings_file(kEditedDevice) == device_settings; }))
        << stored_picture(kEditedDevice);
    testing::screenshot(screen.x.name(), "restart_picture_device_set.png");
    device_shown = picture_card(screen);
    EXPECT_NE(device_shown, defaults_shown);
    EXPECT_EQ(stored_picture(""), video_settings_to_json(defaults));

    // The trusted list as seeded; then the edited device's "剪贴板" off and "终端" on, each
    // stored at once.
    ASSERT_TRUE(open_trusted_list(screen));
    testing::screenshot(screen.x.name(), "restart_trusted_seeded.png");
    EXPECT_EQ(rights_text(shown_rights(screen, 0)), rights_text(seeded_rights));
    EXPECT_EQ(rights_text(shown_rights(screen, 1)), rights_text(other_rights));
    ASSERT_TRUE(tick_and_see_rights_stored(screen, 0, 1, kEditedDevice,
                                           rights_of({&HostPermissions::input, &HostPermissions::files})));
    ASSERT_TRUE(tick_and_see_rights_stored(screen, 0, 3, kEditedDevice, edited_rights));
    EXPECT_EQ(trust_text(load_trusted_devices()), trust_text(expected_trust));
    testing::screenshot(screen.x.name(), "restart_trusted_edited.png");
    EXPECT_EQ(rights_text(shown_rights(screen, 0)), rights_text(edited_rights));
    EXPECT_EQ(rights_text(shown_rights(screen, 1)), rights_text(other_rights));

    ASSERT_TRUE(testing::click_item(screen.x.display(), screen.window, home.path(), "close"));
    EXPECT_EQ(screen.program->wait_exit(testing::kGenerousWaitMs), std::optional<int>(0))
        << testing::startup_log(home.path());
  }

  ScreenProgram again(kScreen, home.path());
  ASSERT_TRUE(again.start());
  // The chooser starts at "新设备默认值", which shows the defaults as they were; the device shows
  // its own settings as they were set.
  ASSERT_TRUE(open_picture_section(again));
  EXPECT_TRUE(picture_card(again) == defaults_shown);
  ASSERT_TRUE(pick(again, kChooser, kChooserFirstRecent));
  testing::screenshot(again.x.name(), "restart_picture_device_again.png");
  EXPECT_TRUE(picture_card(again) == device_shown);
  // Back to the defaults through the chooser: still as seeded.
  ASSERT_TRUE(pick(again, kChooser, kChooserDefaults));
  EXPECT_TRUE(picture_card(again) == defaults_shown);
  EXPECT_EQ(stored_picture(kEditedDevice), video_settings_to_json(device_settings));
  EXPECT_EQ(stored_picture(""), video_settings_to_json(defaults));

  ASSERT_TRUE(open_trusted_list(again));
  testing::screenshot(again.x.name(), "restart_trusted_again.png");
  EXPECT_EQ(rights_text(shown_rights(again, 0)), rights_text(edited_rights));
  EXPECT_EQ(rights_text(shown_rights(again, 1)), rights_text(other_rights));
  EXPECT_EQ(trust_text(load_trusted_devices()), trust_text(expected_trust));
}

}  // namespace
}  // namespace jx::pages_restart_test
