// The data folder on a full disk: every store write fails with an error that says so, the file
// keeps what it held before, and nothing half-written is left beside it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/files.h"
#include "store/identity.h"
#include "store/node_profiles.h"
#include "store/recent.h"
#include "store/security.h"
#include "store/service_list.h"
#include "store/settings.h"
#include "store/trust.h"
#include "store_fixture.h"
#include "support/small_disk.h"

namespace jx::full_disk_test {
namespace {

class FullDisk : public testing::StoreTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body does not run, so disk_ stays null; TearDown
    // still runs, and resetting a null pointer does nothing.
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small disk needs root";
    disk_ = std::make_unique<testing::SmallDisk>(local_.root());
    ASSERT_TRUE(disk_->ok()) << disk_->error();
  }
  void TearDown() override { disk_.reset(); }

  // Names of the atomic writer's temporary files left in the data folder.
  static std::vector<std::string> temporary_files() {
    std::vector<std::string> names;
    std::error_code ec;
    // With ec, a folder that cannot be opened gives an empty loop, and so an empty list, instead
    // of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(data_dir(), ec)) {
      if (is_temp_file_name(entry.path().filename().string())) names.push_back(entry.path().filename().string());
    }
    return names;
  }

  std::unique_ptr<testing::SmallDisk> disk_;
};

NodeProfile profile(std::string name) {
  NodeProfile p;
  p.name = std::move(name);
  p.signals = {"10.0.0.1:21116"};
  return p;
}

// Writes an old version of each file while there is room, fills the disk, then tries a different
// version. The refused write must leave the old text readable, and the same write must succeed
// once space is freed, which shows that lack of room was the reason it failed.
TEST_F(FullDisk, EveryStoreWriteFailsClearlyAndKeepsTheOldContent) {
  struct Case {
    const char* file;
    std::function<Status()> write_old;
    std::function<Status()> write_new;
  };
  // The whitelist case captures this by reference, so it has to outlive cases.
  HostPermissions files_right;
  files_right.files = true;
  const Case cases[] = {
      {"lock_on.txt", [] { return write_flag_file(kFlagLockOn, true); },
       [] { return write_flag_file(kFlagLockOn, false); }},
      {"minimize_to_tray.txt", [] { return write_flag_file(kFlagMinimizeToTray, false); },
       [] { return write_flag_file(kFlagMinimizeToTray, true); }},
      {"ui_scale.txt", [] { return write_ui_scale(1.25f); }, [] { return write_ui_scale(2.0f); }},
      {"recent.txt", [this] { return add_recent_connection("123456789", "书房", "P2P", clock_); },
       [this] { return add_recent_connection("223456789", "客厅", "中继", clock_); }},
      {"whitelist.txt", [] { return save_trusted_device("123456789", TrustRecord{}); },
       [&] { return save_trusted_device("123456789", TrustRecord{files_right, std::nullopt}); }},
      {"security.txt", [this] { return set_security_password("old-password", clock_); },
       [this] { return set_security_password("new-password", clock_); }},
      {"profiles.json", [] { return save_node_profile(profile("家里")); },
       [] { return save_node_profile(profile("公司")); }},
      {"service_list.json", [] { return save_service_list({{"Tailscale", true, false}}); },
       [] { return save_service_list({{"Tailscale", false, false}}); }},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.write_old().ok()) << c.file;
  }
  std::map<std::string, std::string> before;
  for (const Case& c : cases) before[c.file] = get(c.file);

  ASSERT_TRUE(disk_->fill());
  for (const Case& c : cases) {
    Status written = c.write_new();
    ASSERT_FALSE(written.ok()) << c.file;
    EXPECT_NE(written.error().text.find("磁盘空间不足"), std::string::npos) << c.file << ": " << written.error().text;
    EXPECT_EQ(get(c.file), before[c.file]) << c.file;
  }
  // Reads back through the store's own functions as well: the old password still verifies, and the
  // second recent connection was not added to the first.
  EXPECT_TRUE(verify_security_password("old-password"));
  EXPECT_EQ(load_recent_connections().size(), 1u);
  // The streamed front() is evaluated only when the check fails, which is when the list has an
  // element.
  EXPECT_TRUE(temporary_files().empty()) << temporary_files().front();

  // With room again, the same writes go through.
  disk_->free_space();
  for (const Case& c : cases) EXPECT_TRUE(c.write_new().ok()) << c.file;
  EXPECT_TRUE(verify_security_password("new-password"));
}

// An ID is returned even when its file cannot be written; stored carries the error apart from id,
// so the caller can go on with the ID and still report the failure.
TEST_F(FullDisk, NewDeviceIdThatCannotBeStoredIsReportedAndStillUsed) {
  // Made while there is room, so that the failure below comes from storing the ID and not from a
  // missing folder.
  ASSERT_TRUE(create_private_dirs(data_dir()).ok());
  ASSERT_TRUE(disk_->fill());
  clock_.set_wall_ns(1'700'000'000'000'000'000);
  const DeviceIdOutcome first = load_or_create_device_id(clock_);
  EXPECT_EQ(first.id, "487532978");
  ASSERT_FALSE(first.stored.ok());
  EXPECT_NE(first.stored.error().text.find("磁盘空间不足"), std::string::npos) << first.stored.error().text;
  EXPECT_FALSE(std::filesystem::exists(identity_file_path()));
  EXPECT_TRUE(temporary_files().empty());

  disk_->free_space();
  // Nothing was stored, so this call makes the ID anew; the fake clock still gives the same time,
  // hence the same ID, and now it reaches the file.
  const DeviceIdOutcome stored = load_or_create_device_id(clock_);
  EXPECT_TRUE(stored.stored.ok());
  EXPECT_EQ(get("identity.json"), R"({"id":"487532978"})");
}

}  // namespace
}  // namespace jx::full_disk_test
