// The account, the file send's picker, the relay usage and the node-profile jobs as outside
// features, each wired to its views as the application wires one (poll, publish, draw, run the
// actions) in headless frames: the test gateway, a stand-in dialog that answers when the test
// says, stand-in import jobs, and a usage endpoint of the test's own on 127.0.0.1.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "feature_frame.h"
#include "app/app_account.h"
#include "app/app_pages.h"
#include "app/app_profiles.h"
#include "app/app_relay_usage.h"
#include "app/runtime.h"
#include "base/files.h"
#include "net/socket.h"
#include "services/account/credential_store.h"
#include "services/account_gateway_fixture.h"
#include "services/node_profile_io.h"
#include "session/file_transfer.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/loopback.h"
#include "support/require.h"
#include "support/test_env.h"
#include "views/account_panel.h"
#include "views/frame_harness.h"
#include "views/node_profile_panel.h"
#include "views/transfer_page.h"
#include "views/usage_page.h"
#include "views/widgets.h"

namespace jx::outside_features_test {
namespace {

namespace fs = std::filesystem;

// The views' copy of the UI state with the rows a feature published.
UiState with_rows(const UiState& ui, const ServiceRows& rows) {
  UiState shown = ui;
  shown.services = rows;
  return shown;
}

// The account's report reaches the pages only on frames that draw a page with account content:
// behind the lock card or a session page the check due at start waits, and it starts on the first
// frame that draws the settings page; a sign-out asked for by the view runs and its outcome is
// drawn.
TEST(AccountFeature, TheDueCheckWaitsForAPageThatShowsTheAccountAndItsOutcomeIsDrawn) {
  testing::ScopedLocalAppData data;
  std::unique_ptr<testing::AccountGateway> gateway = testing::require(testing::AccountGateway::start(), "gateway");
  ASSERT_TRUE(gateway->command("valid tok-A1b2"));
  Runtime runtime;
  AccountController account;
  account.attach(runtime);
  auto store = std::make_shared<MemoryCredentialStore>();
  store->put("ChenglanRemote/account/" + gateway->origin(), "tok-A1b2");
  account.env().store = store;
  account.set_check_due(true);

  UiState ui;
  ui.page = MainPage::kSettings;
  ViewState vs;
  vs.account_origin = gateway->origin();
  testing::FrameHarness harness;
  bool pages_drawn = false;
  auto draw = [&] {
    const OutsideFrame frame{ui, nullptr, nullptr, &vs, pages_drawn};
    (void)testing::feature_frame(account, frame, vs,
                                 [&](const ServiceRows& rows) { account_settings_section(rows.account, vs); });
  };
  auto settled = [&] {
    return testing::eventually([&] {
      harness.frame(draw);
      return !account.report().running;
    });
  };

  // Something stands in front of the pages: nothing starts.
  harness.frame(draw);
  EXPECT_FALSE(account.report().running);
  EXPECT_TRUE(gateway->requests().empty());

  pages_drawn = true;
  harness.frame(draw);
  ASSERT_TRUE(account.report().running) << "the check starts with the first page that shows the account";
  ASSERT_TRUE(settled());
  EXPECT_TRUE(account.report().logged_in);
  forget_noted_items();
  harness.frame(draw);
  EXPECT_TRUE(item_rect("查看账号设备").has_value()) << "the signed-in row, drawn from the published report";

  ASSERT_TRUE(harness.click("退出登录", draw));
  ASSERT_TRUE(settled());
  EXPECT_FALSE(account.report().logged_in);
  EXPECT_FALSE(gateway->requests("/account/logout").empty());
  forget_noted_items();
  harness.frame(draw);
  EXPECT_TRUE(item_rect("登录澄岚账号").has_value());
  account.workers()->stop_all();
  EXPECT_TRUE(account.workers()->join_all(testing::kGenerousWaitMs));
}

// A stand-in open-file dialog: it notes each run and answers with the line the test writes into
// its pipe.
class PipeDialog {
 public:
  PipeDialog() {
    EXPECT_EQ(::mkfifo(pipe_.c_str(), 0600), 0);
    std::ofstream(program_) << "#!/bin/sh\necho run >> '" << runs_.string() << "'\nread -r path < '" << pipe_.string()
                            << "'\nprintf '%s\\n' \"$path\"\n";
    fs::permissions(program_, fs::perms::owner_all);
  }
  // A dialog still up is answered with nothing (cancelled), so that none outlives the test.
  ~PipeDialog() { (void)answer(""); }

  const std::string& program() const { return program_string_; }
  size_t runs() const {
    std::ifstream in(runs_);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // Answers the dialog that is up; false when none has the pipe open.
  bool answer(const std::string& line) {
    const int fd = ::open(pipe_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string text = line + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
  }

 private:
  testing::TempDir dir_;
  fs::path pipe_ = dir_.path() / "answer";
  fs::path runs_ = dir_.path() / "runs";
  fs::path program_ = dir_.path() / "dialog";
  std::string program_string_ = program_.string();
};

// What a feature that opens the stand-in dialog is driven with in frames.
struct DialogFeatureRig {
  testing::ScopedLocalAppData data;
  Runtime runtime;
  PipeDialog dialog;
  UiState ui;
  ViewState vs;
  testing::FrameHarness harness;
};

struct SendPickRig : DialogFeatureRig {
  SendPickRig() {
    pick.attach(runtime);
    ui.page = MainPage::kFileTransfer;
  }
  ~SendPickRig() {
    (void)dialog.answer("");
    pick.workers()->stop_all();
    (void)pick.workers()->join_all(testing::kGenerousWaitMs);
  }
  void draw() {
    effects.merge(testing::feature_frame(pick, ui, vs, [&](const ServiceRows& rows) {
      picking = rows.file_send.picking;
      file_transfer_page(with_rows(ui, rows), vs);
    }));
  }
  // A frame, then a click on the button as that frame placed it.
  bool click() {
    harness.frame([&] { draw(); });
    return harness.click("选择文件", [&] { draw(); });
  }

  SendPickController pick{dialog.program()};
  OutsideEffects effects;
  bool picking = false;
};

// "选择文件" opens the dialog only while a session runs; while it is up the published row greys
// the button, and the file chosen in it is sent to the session's peer.
TEST(SendPickFeature, TheDialogOpensInASessionGreysTheButtonWhileUpAndSendsTheChosenFile) {
  SendPickRig rig;
  ASSERT_TRUE(rig.click());
  EXPECT_EQ(rig.effects.toasts, std::vector<std::string>{std::string(kPickNeedsSessionToast)});
  EXPECT_EQ(rig.dialog.runs(), 0u);

  testing::LoopbackTransports link = testing::require(testing::sealed_loopback_transports(), "loopback transports");
  rig.runtime.facilities->file_transfer_hub().set_link(link.viewer.sender());
  rig.effects = {};
  ASSERT_TRUE(rig.click());
  ASSERT_TRUE(testing::eventually([&] { return rig.dialog.runs() == 1; }));
  rig.harness.frame([&] { rig.draw(); });
  EXPECT_TRUE(rig.picking);
  ASSERT_TRUE(rig.click());
  EXPECT_TRUE(rig.effects.toasts.empty());
  EXPECT_TRUE(rig.pick.running());

  const fs::path chosen = rig.data.root() / "报告.txt";
  std::ofstream(chosen) << "report";
  ASSERT_TRUE(testing::eventually([&] { return rig.dialog.answer(chosen.string()); }));
  ASSERT_TRUE(testing::eventually([&] {
    rig.harness.frame([&] { rig.draw(); });
    return !rig.picking && !rig.effects.toasts.empty();
  }));
  EXPECT_EQ(rig.effects.toasts, std::vector<std::string>{"开始发送 报告.txt"});
  EXPECT_EQ(rig.dialog.runs(), 1u);
  const std::vector<TransferRecord> records = rig.runtime.facilities->file_transfer_hub().records().snapshot();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, "报告.txt");
}

struct ProfileJobsRig : DialogFeatureRig {
  ProfileJobsRig() {
    jobs.attach(runtime);
    NodeProfile home;
    home.name = "家里";
    home.signals = {"node-a:21116"};
    ui.node_profiles = {home};
  }
  ~ProfileJobsRig() {
    (void)dialog.answer("");
    jobs.workers()->stop_all();
    (void)jobs.workers()->join_all(testing::kGenerousWaitMs);
  }
  // A frame as the application runs it, the settings page's panel drawn from the published
  // report unless `panel_drawn` is false (another page is shown).
  void draw() {
    const OutsideFrame frame{ui, nullptr, nullptr, &vs, true};
    (void)testing::feature_frame(jobs, frame, vs, [&](const ServiceRows& rows) {
      shown = rows.profile_jobs;
      if (panel_drawn) node_profile_panel(with_rows(ui, rows), vs, false);
    });
  }
  void frame() { harness.frame([&] { draw(); }); }
  // A frame, then a click on `label` as that frame placed it.
  bool click(std::string_view label) {
    frame();
    return harness.click(label, [&] { draw(); });
  }

  ProfileJobsController jobs{dialog.program()};
  ProfileJobsRow shown;
  bool panel_drawn = true;
};

// "导入文件" runs the dialog as the controller's job; while it runs the published report greys
// every import button, and the profile read from the chosen file opens the preview once: the
// user's edits to it afterwards stay.
TEST(ProfileJobsFeature, AnImportGreysTheImportButtonsAndItsProfileIsPreviewedOnce) {
  ProfileJobsRig rig;
  NodeProfile office;
  office.name = "上海办公室";
  office.signals = {"node-b:21116"};
  const fs::path json = rig.data.root() / "office.json";
  std::ofstream(json, std::ios::binary) << node_profile_to_json(office).value();

  ASSERT_TRUE(rig.click("导入文件"));
  ASSERT_TRUE(testing::eventually([&] { return rig.dialog.runs() == 1; }));
  rig.frame();
  EXPECT_TRUE(rig.shown.import_running);
  EXPECT_FALSE(rig.shown.scan_running);
  for (const char* label : {"粘贴链接", "扫屏幕二维码", "导入文件"}) {
    ASSERT_TRUE(rig.click(label)) << label;
  }
  EXPECT_EQ(rig.jobs.workers()->running(), std::vector<std::string>{"jx-profile-import"});

  ASSERT_TRUE(testing::eventually([&] { return rig.dialog.answer(json.string()); }));
  ASSERT_TRUE(testing::eventually([&] {
    rig.frame();
    return rig.vs.profile_panel.preview.has_value();
  }));
  EXPECT_FALSE(rig.shown.import_running);
  EXPECT_EQ(rig.vs.profile_panel.preview->name, "上海办公室");
  EXPECT_EQ(rig.vs.profile_panel.signals_text, "node-b:21116");
  rig.vs.profile_panel.preview->name = "改过的名字";
  rig.frame();
  rig.frame();
  EXPECT_EQ(rig.vs.profile_panel.preview->name, "改过的名字");
  EXPECT_TRUE(rig.jobs.report().notices.empty()) << "a notice the panel took is dropped";
}

// A stand-in screen scan: the spinner shows while it runs and its failure lands on the message
// line. An imported profile that finished while the panel was not drawn is not previewed once the
// panel was reset (a profile applied or reloaded meanwhile), as the reset forgets the import.
TEST(ProfileJobsFeature, AStandInScanReportsItsFailureAndAResetForgetsAnImportNotYetShown) {
  ProfileJobsRig rig;
  auto [scan_sender, scan] = make_channel<ProfileImportOutcome>(0);
  rig.jobs.adopt_import_for_testing(std::move(scan), true);
  rig.vs.repaint_after_ms.reset();
  rig.frame();
  EXPECT_TRUE(rig.shown.scan_running);
  EXPECT_EQ(rig.vs.repaint_after_ms, 50) << "the spinner turns";
  ProfileImportOutcome failed;
  failed.result = Error(kProfileQrNotFound);
  ASSERT_EQ(scan_sender.try_send(std::move(failed)), SendStatus::kOk);
  rig.frame();
  EXPECT_FALSE(rig.shown.scan_running);
  EXPECT_EQ(rig.vs.profile_panel.message, kProfileQrNotFound);
  EXPECT_TRUE(testing::drew(kProfileQrNotFound));

  auto [import_sender, import] = make_channel<ProfileImportOutcome>(0);
  rig.jobs.adopt_import_for_testing(std::move(import), false);
  NodeProfile office;
  office.name = "上海办公室";
  office.signals = {"node-b:21116"};
  ASSERT_EQ(import_sender.try_send(ProfileImportOutcome{false, std::nullopt, office}), SendStatus::kOk);
  rig.panel_drawn = false;
  rig.frame();
  ASSERT_FALSE(rig.shown.notices.empty()) << "the profile waits for the panel";
  reset_node_profile_panel(rig.vs.profile_panel);
  rig.jobs.drop_import();
  rig.panel_drawn = true;
  rig.frame();
  EXPECT_FALSE(rig.vs.profile_panel.preview.has_value());
  EXPECT_TRUE(rig.vs.profile_panel.message.empty()) << "the import had cleared the message line";
}

// "导出文件" opens the save dialog once, greyed while it is up; the profile is written to the name
// chosen with ".json" added, and the outcome lands on the message line.
TEST(ProfileJobsFeature, TheExportDialogGreysItsButtonWhileUpAndWritesTheProfile) {
  ProfileJobsRig rig;
  ASSERT_TRUE(rig.click("导出文件"));
  ASSERT_TRUE(testing::eventually([&] { return rig.dialog.runs() == 1; }));
  rig.frame();
  EXPECT_TRUE(rig.shown.export_running);
  ASSERT_TRUE(rig.click("导出文件"));
  EXPECT_EQ(rig.jobs.workers()->running(), std::vector<std::string>{"jx-file-pick"});

  ASSERT_TRUE(testing::eventually([&] { return rig.dialog.answer((rig.data.root() / "shared").string()); }));
  ASSERT_TRUE(testing::eventually([&] {
    rig.frame();
    return !rig.shown.export_running;
  }));
  EXPECT_EQ(rig.vs.profile_panel.message, kProfileExported);
  EXPECT_TRUE(testing::drew(kProfileExported));
  EXPECT_EQ(read_file(rig.data.root() / "shared.json").value(),
            R"({"version":1,"name":"家里","signals":["node-a:21116"],"relays":[],"policy":{"mode":"automatic"}})");
}

// A usage endpoint of the test's own: answers one request on 127.0.0.1 with a fixed record.
class OneUsageReply {
 public:
  OneUsageReply() {
    listener_ = testing::require(TcpListener::bind(*SocketAddress::from_ip("127.0.0.1", 0)), "listener");
    thread_ = testing::require(spawn_thread("jx-test-usage", [this] { serve(); }), "usage thread");
  }
  uint16_t port() const { return listener_.local_address().port(); }

 private:
  void serve() {
    Result<Socket> client = listener_.accept(testing::scaled_wait_ms(testing::kGenerousWaitMs));
    if (!client.ok()) return;
    std::string request;
    char buffer[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(client->fd(), buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<size_t>(n));
    }
    const std::string body = "{\"trial_total\":5000000000,\"trial_used\":1234567890,\"over\":false}";
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)send_all(client->fd(), ByteView(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
  }

  TcpListener listener_;
  JoinHandle thread_;
};

// The usage page draws the report the controller published: none while the signal link is
// offline, the recorded traffic once a query made while it is online answered.
TEST(RelayUsageFeature, TheUsagePageDrawsTheReportOfAQueryMadeWhileOnline) {
  testing::ScopedLocalAppData data;
  testing::LastingFakeClock clock;
  Runtime runtime;
  runtime.clock = &clock.clock();
  OneUsageReply endpoint;
  RelayUsageController usage;
  usage.attach(runtime);
  usage.limits().port = endpoint.port();
  UiState ui;
  ui.own_id = "123456789";
  ui.page = MainPage::kUsage;
  ViewState vs;
  testing::FrameHarness harness;
  auto draw = [&] {
    (void)testing::feature_frame(usage, ui, vs, [&](const ServiceRows& rows) { usage_page(with_rows(ui, rows), vs); });
  };

  harness.frame(draw);
  EXPECT_FALSE(usage.last_query_ms()) << "offline: no query";
  EXPECT_TRUE(testing::drew(kRelayUsageWaiting));

  ui.connection.signal.online = true;
  ui.connection.signal.address = "127.0.0.1:21116";
  ASSERT_TRUE(testing::eventually([&] {
    harness.frame(draw);
    return testing::drew("已记录的中继流量：1.23 GB");
  }));
  EXPECT_EQ(usage.workers()->running().size(), 0u);
}

}  // namespace
}  // namespace jx::outside_features_test
