// The frame update's part of the recent records, file transfer and usage pages: clearing the
// recent list and its file, "选择文件" with a stand-in dialog program and a picked file crossing
// a loopback session, the transfer rows, the donation texture. Headless frames; the network
// poll runs inside the loopback-only namespace.

#include <gtest/gtest.h>
#include <imgui.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/app_pages.h"
#include "app/app_profiles.h"
#include "frame_update_fixture.h"
#include "session/file_transfer_session.h"
#include "store/recent.h"
#include "support/fake_clock.h"
#include "support/eventually.h"
#include "support/file_transfer_support.h"
#include "support/loopback.h"
#include "support/require.h"
#include "views/usage_page.h"
#include "views/widgets.h"

namespace jx::app_pages_test {
namespace {

namespace fs = std::filesystem;

TEST(TransferRows, ProgressTextFractionAndFlags) {
  struct Case {
    TransferRecord record;
    std::string text;
    float fraction;
  };
  const Case cases[] = {
      {{"a.bin", 1, 500'000, 2'000'000, false, TransferDirection::kSend, false}, "0.5 / 2.0 MB · 发送", 0.25f},
      {{"b.bin", 2, 2'000'000, 2'000'000, true, TransferDirection::kReceive, false}, "2.0 / 2.0 MB · 接收", 1.0f},
      {{"empty", 3, 0, 0, true, TransferDirection::kSend, false}, "0.0 / 0.0 MB · 发送", 1.0f},
      {{"empty-failed", 4, 0, 0, true, TransferDirection::kSend, true}, "0.0 / 0.0 MB · 发送", 0.0f},
      {{"empty-running", 5, 0, 0, false, TransferDirection::kReceive, false}, "0.0 / 0.0 MB · 接收", 0.0f},
      {{"big", 6, 1'234'567'890, 9'876'543'210, false, TransferDirection::kSend, false},
       "1234.6 / 9876.5 MB · 发送", 0.125f},
  };
  std::vector<TransferRecord> records;
  for (const Case& c : cases) records.push_back(c.record);
  std::vector<TransferRow> rows = transfer_rows(records);
  ASSERT_EQ(rows.size(), std::size(cases));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(cases[i].record.name);
    EXPECT_EQ(rows[i].name, cases[i].record.name);
    EXPECT_EQ(rows[i].progress_text, cases[i].text);
    EXPECT_NEAR(rows[i].fraction, cases[i].fraction, 1e-3);
    EXPECT_EQ(rows[i].finished, cases[i].record.finished);
    EXPECT_EQ(rows[i].failed, cases[i].record.failed);
  }
}

class PagesFrames : public FrameUpdate {
 protected:
  void SetUp() override {
    FrameUpdate::SetUp();
    record_drawn_texts(true);
    forget_noted_items();
  }
  void TearDown() override {
    runtime.facilities->file_transfer_hub().clear_link();
    record_drawn_texts(false);
    forget_drawn_texts();
    FrameUpdate::TearDown();
  }
  void drawn_frame() {
    forget_drawn_texts();
    frame();
  }
  bool drew(std::string_view text) {
    for (const DrawnText& t : drawn_texts()) {
      if (t.text == text) return true;
    }
    return false;
  }
  // Press and release over the item noted as `name` in the last frame.
  bool click(std::string_view name) {
    std::optional<ImRect> rect = item_rect(name);
    if (!rect) return false;
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = rect->GetCenter();
    drawn_frame();
    io.MouseDown[0] = true;
    drawn_frame();
    io.MouseDown[0] = false;
    drawn_frame();
    return true;
  }
  std::string toast() const { return app->ui.toast ? app->ui.toast->text : std::string(); }
  // A stand-in dialog program: notes each run in `runs`, then runs `body`.
  std::string dialog_program(const std::string& name, const std::string& body) {
    fs::path path = scripts.path() / name;
    std::ofstream(path) << "#!/bin/sh\necho run >> '" << runs.string() << "'\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
  size_t dialog_runs() const {
    std::ifstream in(runs);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // Frames until the dialog's result was taken.
  bool dialog_done() {
    return testing::eventually([&] {
      drawn_frame();
      return !app->send_pick.running();
    });
  }

  testing::TempDir scripts;
  fs::path runs = scripts.path() / "runs";
};

TEST_F(PagesFrames, SecondClickOfClearDeletesTheFileTheListAndAudits) {
  ASSERT_TRUE(add_recent_connection("123456789", "书房电脑", "P2P", machine_clock()).ok());
  ASSERT_TRUE(add_recent_connection("223456789", "客厅", "中继", machine_clock()).ok());
  ASSERT_TRUE(fs::exists(recent_file_path()));
  app->ui.recent_connections = load_recent_connections();
  app->ui.page = MainPage::kRecent;
  drawn_frame();
  EXPECT_TRUE(drew("更早"));  // every stored time is HH:MM
  EXPECT_FALSE(drew("今天"));
  ASSERT_TRUE(click("清空记录"));
  EXPECT_EQ(toast(), "再点一次「确认清空」将删除全部记录");
  EXPECT_TRUE(fs::exists(recent_file_path()));
  drawn_frame();
  ASSERT_TRUE(drew("确认清空？"));
  ASSERT_TRUE(click("确认清空？"));
  EXPECT_FALSE(fs::exists(recent_file_path()));
  EXPECT_TRUE(app->ui.recent_connections.empty());
  EXPECT_EQ(toast(), "最近连接已清空");
  drawn_frame();
  EXPECT_TRUE(drew("还没有连接记录"));
  std::vector<std::string> audit = testing::audit_entries();
  ASSERT_FALSE(audit.empty());
  EXPECT_EQ(audit.back(), "清空最近连接  ");

  // Without a file the list is emptied all the same, with the toast and the audit line.
  app->ui.recent_connections = {RecentConnection{"323456789", "x", "09:00", "P2P", 1, true}};
  app->ui.toast.reset();
  app->views.actions.push_back(action::ClearRecent{});
  drawn_frame();
  EXPECT_TRUE(app->ui.recent_connections.empty());
  EXPECT_EQ(toast(), "最近连接已清空");
  EXPECT_EQ(testing::audit_entries().size(), audit.size() + 1);
}

TEST_F(PagesFrames, PickWithoutASessionNeverOpensTheDialog) {
  app->file_dialog_program = dialog_program("pick", "echo /etc/hostname");
  app->ui.page = MainPage::kFileTransfer;
  drawn_frame();
  ASSERT_TRUE(click("选择文件"));
  EXPECT_EQ(toast(), "请先连接设备，再选择文件");
  EXPECT_FALSE(app->send_pick.running());
  EXPECT_EQ(dialog_runs(), 0u);
}

TEST_F(PagesFrames, PickedFileCrossesTheSessionWhileCancelAndDialogFailuresShowAsTheySay) {
  // The running session's file link: this side sends on `link.viewer`, the peer receives on
  // `link.host` into its own downloads folder and acknowledges.
  testing::LoopbackTransports link = testing::require(testing::sealed_loopback_transports(), "loopback transports");
  testing::TempDir peer_folder;
  FileTransferHub peer_hub{machine_clock()};
  SessionFileTransfer peer_files(peer_hub, peer_folder.path());
  SessionFileTransfer own_files(runtime.facilities->file_transfer_hub(), scripts.path());
  testing::FilePump peer_pump(link.host, peer_files);
  testing::FilePump own_pump(link.viewer, own_files);
  runtime.facilities->file_transfer_hub().set_link(link.viewer.sender());
  app->ui.page = MainPage::kFileTransfer;
  drawn_frame();

  // Cancelled: nothing at all.
  app->file_dialog_program = dialog_program("cancel", "exit 1");
  ASSERT_TRUE(click("选择文件"));
  ASSERT_TRUE(dialog_done());
  EXPECT_EQ(dialog_runs(), 1u);
  EXPECT_EQ(toast(), "");

  // The dialog's own failure: its exit status in hexadecimal.
  app->file_dialog_program = dialog_program("fail", "exit 5");
  ASSERT_TRUE(click("选择文件"));
  ASSERT_TRUE(dialog_done());
  EXPECT_EQ(dialog_runs(), 2u);
  EXPECT_EQ(toast(), "文件选择器错误 0x5");

  // A chosen file is sent and arrives unchanged.
  const Bytes content = testing::pattern_bytes(300'000, 7);
  const fs::path chosen = scripts.path() / "报告 1.bin";
  testing::write_whole(chosen, content);
  app->file_dialog_program = dialog_program("pick", "printf '%s\\n' '" + chosen.string() + "'");
  ASSERT_TRUE(click("选择文件"));
  ASSERT_TRUE(dialog_done());
  EXPECT_EQ(toast(), "开始发送 报告 1.bin");
  const fs::path arrived = peer_folder.path() / "报告 1.bin";
  ASSERT_TRUE(testing::eventually([&] {
    drawn_frame();
    return drew("已完成") && fs::exists(arrived);
  }));
  EXPECT_EQ(testing::read_whole(arrived), content);
  ASSERT_FALSE(app->ui.transfer_rows.empty());
  const TransferRow& row = app->ui.transfer_rows.back();
  EXPECT_EQ(row.name, "报告 1.bin");
  EXPECT_EQ(row.progress_text, "0.3 / 0.3 MB · 发送");
  EXPECT_FLOAT_EQ(row.fraction, 1.0f);
  EXPECT_TRUE(row.finished);
  EXPECT_FALSE(row.failed);
}

TEST_F(PagesFrames, DonationTextureIsMadeOnceAndABadPictureIsTriedAgain) {
  frame();
  EXPECT_TRUE(gui.loads.empty()) << "made only when the usage page shows";

  const Bytes broken = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1, 2, 3};
  app->donation_png_bytes = broken;
  app->ui.page = MainPage::kUsage;
  drawn_frame();
  EXPECT_TRUE(drew(kDonationLoadFailed));
  drawn_frame();
  EXPECT_TRUE(drew(kDonationLoadFailed));
  EXPECT_TRUE(gui.loads.empty());

  app->donation_png_bytes = donation_png();
  drawn_frame();
  EXPECT_FALSE(drew(kDonationLoadFailed));
  ASSERT_EQ(gui.loads.size(), 1u);
  EXPECT_EQ(gui.loads[0].first, "donation-qr");
  EXPECT_EQ(gui.loads[0].second.width, 370u);
  EXPECT_EQ(gui.loads[0].second.height, 370u);
  std::optional<ImRect> shown = item_rect("donation-qr");
  ASSERT_TRUE(shown.has_value());
  EXPECT_FLOAT_EQ(shown->GetWidth(), 300.0f);  // the page column is wider than 300
  app->ui.page = MainPage::kRecent;
  frame();
  app->ui.page = MainPage::kUsage;
  frame();
  EXPECT_EQ(gui.loads.size(), 1u);
  EXPECT_EQ(gui.releases, 0u);
}

TEST_F(PagesFrames, MainPagesInFrontOfASessionEndWithIt) {
  app->views.main_pages_in_session = true;
  frame();
  EXPECT_FALSE(app->views.main_pages_in_session);
}

// ---- The controllers' dialog jobs --------------------------------------------------------
// A file dialog run as a controller's job hands its choice over and asks the window for a frame
// (the "选择文件" dialog and the profile export's save dialog alike), one at a time; a job whose
// thread cannot start reports the system's text and leaves nothing running.

struct CountingRepaint final : RepaintHandle {
  void request_repaint_after(int delay_ms) override {
    if (delay_ms == 0) ++now;
  }
  std::atomic<int> now{0};
};

// A stand-in dialog that answers `answer` and ends.
std::string scripted_dialog(const fs::path& folder, const std::string& answer) {
  const fs::path path = folder / "dialog.sh";
  std::ofstream(path) << "#!/bin/sh\necho '" << answer << "'\n";
  ::chmod(path.c_str(), 0700);
  return path.string();
}

TEST(FeatureController, DialogJobsHandOverTheirChoiceAndAskForAFrame) {
  testing::TempDir dir;
  testing::ScopedLocalAppData data;
  const std::string program = scripted_dialog(dir.path(), (dir.path() / "chosen").string());
  auto repaint = std::make_shared<CountingRepaint>();

  SendPickController pick{program};
  std::string failure;
  ASSERT_TRUE(pick.start(program, repaint, &failure)) << failure;
  EXPECT_TRUE(pick.running());
  std::optional<PickedFile> picked;
  ASSERT_TRUE(testing::eventually([&] { return (picked = pick.take()).has_value(); }));
  ASSERT_TRUE(picked->ok());
  EXPECT_EQ(picked->value(), std::optional<fs::path>(dir.path() / "chosen"));
  EXPECT_FALSE(pick.running());
  EXPECT_TRUE(testing::eventually([&] { return repaint->now.load() == 1; }));

  // The export's dialog: the name gets ".json" and the profile is written there.
  ProfileJobsController profiles{program};
  NodeProfile profile;
  profile.name = "办公室";
  profile.signals = {"10.0.0.1:21116"};
  profiles.start_export(profile, program, repaint);
  EXPECT_TRUE(profiles.report().export_running);
  ASSERT_TRUE(testing::eventually([&] {
    profiles.take_reports();
    return !profiles.report().export_running;
  }));
  ASSERT_FALSE(profiles.report().notices.empty());
  EXPECT_EQ(profiles.report().notices.back().message, kProfileExported);
  EXPECT_TRUE(fs::exists(dir.path() / "chosen.json"));
  EXPECT_TRUE(testing::eventually([&] { return repaint->now.load() == 2; }));
  EXPECT_TRUE(testing::eventually([&] { return pick.workers()->running().empty() && profiles.workers()->running().empty(); }));
}

TEST(FeatureController, AJobWhoseThreadCannotStartLeavesNothingRunning) {
  testing::TempDir dir;
  const std::string program = scripted_dialog(dir.path(), "/x");
  SendPickController pick{program};
  fail_thread_starts_for_testing("jx-file-pick", 1);
  std::string failure;
  EXPECT_FALSE(pick.start(program, nullptr, &failure));
  fail_thread_starts_for_testing("jx-file-pick", 0);
  EXPECT_FALSE(failure.empty());
  EXPECT_FALSE(pick.running());
  EXPECT_TRUE(pick.workers()->running().empty());
  // The next click opens the dialog.
  ASSERT_TRUE(pick.start(program, nullptr, &failure)) << failure;
  EXPECT_TRUE(testing::eventually([&] { return pick.take().has_value(); }));
}

}  // namespace
}  // namespace jx::app_pages_test
