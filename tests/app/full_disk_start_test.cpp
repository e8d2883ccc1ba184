// A first start on a full disk: the new device ID cannot be stored, and the user is told so
// (the ID still serves this run); a changed setting that cannot be stored is named as well.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app_frames.h"
#include "store/identity.h"
#include "store/settings.h"
#include "support/small_disk.h"

namespace jx::full_disk_start_test {
namespace {

class FullDiskStart : public testing::AppFrames {
 protected:
  std::string toast() const { return app->ui.toast ? app->ui.toast->text : std::string(); }
  void ask(SettingsRequest request) {
    app->views.actions.push_back(action::Settings{std::move(request)});
    frame();
  }

  std::unique_ptr<testing::SmallDisk> disk;
};

TEST_F(FullDiskStart, UnstoredDeviceIdAndSettingsAreNamedToTheUser) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small disk needs root";
  disk = std::make_unique<testing::SmallDisk>(data.root());
  ASSERT_TRUE(disk->ok()) << disk->error();
  ASSERT_TRUE(disk->fill());

  start();
  const std::string id_notice = toast();
  EXPECT_EQ(id_notice.rfind("设备 ID 未能保存：", 0), 0u) << id_notice;
  EXPECT_NE(id_notice.find("磁盘空间不足"), std::string::npos) << id_notice;
  EXPECT_EQ(app->ui.own_id.size(), 9u) << "the new ID serves this run";
  EXPECT_FALSE(std::filesystem::exists(identity_file_path()));
  frames(2);

  ask(settings_request::SetFlag{SettingFlag::kLockOnMin, true});
  EXPECT_EQ(toast().rfind("设置未能保存：", 0), 0u) << toast();
  EXPECT_NE(toast().find("磁盘空间不足"), std::string::npos) << toast();
  EXPECT_TRUE(app->client_lock.state().lock_on_min) << "the setting holds for this run";
  EXPECT_FALSE(std::filesystem::exists(flag_file_path(kFlagLockOnMin)));

  app->ui.toast.reset();
  ask(settings_request::SetUiScale{1.5f});
  EXPECT_EQ(toast().rfind("设置未能保存：", 0), 0u) << toast();
  EXPECT_FALSE(std::filesystem::exists(ui_scale_path()));
}

}  // namespace
}  // namespace jx::full_disk_start_test
