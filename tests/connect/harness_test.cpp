// Two connection managers in two processes on 127.0.0.1: this process is the viewer, a second
// run of this binary (`HostPeer`) is the host. Both run the full poll with window passes.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "connect/lan_discovery.h"
#include "connect/poll.h"
#include "connect/shell_actions.h"
#include "connect/teardown.h"
#include "connect/viewer_flow.h"
#include "session/handshake.h"
#include "connect_test_util.h"
#include "harness_peer.h"
#include "store/recent.h"
#include "support/test_env.h"
#include "support/fake_clock.h"
#include "support/connect_fixture.h"

namespace jx::harness_test {
namespace {

using testing::HostPeer;
using testing::SkewClock;

constexpr auto kPass = std::chrono::milliseconds(10);

class Harness : public ::testing::Test, public testing::ConnectFixture {
 protected:
  Harness() : ConnectFixture(testing::SkewClock::instance()) {}
  void SetUp() override {
    ConnectionSetup setup;
    setup.nat_settings.stun_servers = {};  // the built-in STUN servers need DNS
    connection.configure(std::move(setup));
    testing::prepare_harness_viewer(ui, connection);
    host = std::make_unique<HostPeer>(host_data.path());
    ASSERT_TRUE(wait_host([](auto& s) { return s["port"] != "0" && !s["port"].empty(); }));
  }
  void TearDown() override {
    connection.disconnect_session();
    host.reset();
  }

  // Runs viewer passes until `done` holds or `limit_ms` of real time passed.
  bool pump(const std::function<bool()>& done, int limit_ms = 15'000) {
    for (int waited = 0; waited < limit_ms; waited += 10) {
      connection.poll(repaint, true);
      testing::apply_notices(connection, ui);
      if (done()) return true;
      std::this_thread::sleep_for(kPass);
    }
    return false;
  }
  // Runs viewer passes until the host's status satisfies `done`.
  bool wait_host(const std::function<bool(std::map<std::string, std::string>&)>& done, int limit_ms = 15'000) {
    for (int waited = 0; waited < limit_ms; waited += 20) {
      connection.poll(repaint, true);
      testing::apply_notices(connection, ui);
      std::map<std::string, std::string> state = host->status();
      if (done(state)) return true;
      std::this_thread::sleep_for(kPass);
    }
    return false;
  }
  std::string host_address() { return "127.0.0.1:" + host->status()["port"]; }

  void connect(const std::string& target, const std::string& password) {
    request_connect(ui, target, "HostBox", password);
    connection.dispatch_connect_request(*std::exchange(ui.connect_request, std::nullopt));
  }
  bool picture_arrived() { return shown.session_info && shown.session_info->frames > 0; }

  // Asks for `target` with the host's one-time password until the host shows the request. The
  // viewer waits for the host's handshake answer 1.5 s of real time: a host process starved that
  // long (a loaded machine, the sanitizer build) makes the attempt fail with a handshake time-out
  // in the viewer's log, and only then is the request made again (a few times at most).
  // `after_request` runs right after each request is made.
  bool request_until_pending(const std::function<std::string()>& target,
                             const std::function<void()>& after_request = [] {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const size_t timeouts = handshake_timeouts_logged();
      connect(target(), host->status()["otp"]);
      after_request();
      bool timed_out = false;
      const bool shown_on_host = wait_host([&](auto& s) {
        if (s["pending"] != "-") return true;
        timed_out = shown.connect_stage.failed() && handshake_timeouts_logged() > timeouts;
        return timed_out;
      });
      if (!timed_out) return shown_on_host;
      // The host's own end of that handshake is over before the next request.
      if (!wait_host([](auto& s) { return s["pending"] == "-" && s["session"] == "none"; })) return false;
    }
    return false;
  }

  // How many of the viewer's handshakes its start-up log reports as timed out.
  size_t handshake_timeouts_logged() const {
    const std::string log = testing::peer_log(data.root());
    size_t count = 0;
    for (size_t at = log.find(kViewerHandshakeTimedOut); at != std::string::npos;
         at = log.find(kViewerHandshakeTimedOut, at + 1)) {
      ++count;
    }
    return count;
  }

  // Connects by address with the host's one-time password and accepts on the host.
  void start_session() {
    ASSERT_TRUE(request_until_pending([&] { return host_address(); }));
    ASSERT_TRUE(wait_host([](auto& s) { return s["pending_kind"] == "局域网"; }));
    EXPECT_EQ(host->status()["pending"].rfind("lan:127.0.0.1:", 0), 0u);
    EXPECT_EQ(host->command("accept"), "done");
    ASSERT_TRUE(pump([&] { return picture_arrived(); }));
  }

  void expect_both_clean() {
    EXPECT_TRUE(pump([&] { return !net.has_session() && testing::session_thread_count() == 0; }));
    EXPECT_TRUE(shown.connect_stage.none() || shown.connect_stage.failed());
    EXPECT_FALSE(net.host_request.pending());
    EXPECT_FALSE(net.host_request.accepted());
    EXPECT_TRUE(wait_host([](auto& s) {
      return s["session"] == "none" && s["pending"] == "-" && s["accepted"] == "0" && s["stage"] == "none" &&
             s["session_threads"] == "0" && s["active_request"] == "0";
    })) << host->command("status");
  }

  testing::TempDir host_data;
  std::unique_ptr<HostPeer> host;
};

TEST_F(Harness, AcceptedSessionShowsPictureThenViewerEndsIt) {
  const std::string old_otp = host->status()["otp"];
  start_session();
  EXPECT_EQ(shown.session_info->peer_name, "HostBox");
  EXPECT_EQ(shown.session_info->peer_id, host_address());
  EXPECT_EQ(shown.session_info->route_label, "局域网");
  EXPECT_GT(shown.session_info->frames, 0u);
  ASSERT_EQ(load_recent_connections().size(), 1u);
  EXPECT_EQ(load_recent_connections()[0].device_id, host_address());
  EXPECT_EQ(load_recent_connections()[0].route_label, "局域网");
  auto state = host->status();
  EXPECT_EQ(state["session"], "host");
  EXPECT_EQ(state["info"], "ViewerBox|局域网");  // the viewer as its Auth names it
  EXPECT_EQ(state["recent"], "1");
  EXPECT_NE(state["otp"], old_otp) << "the one-time password admits one connection only";

  connection.disconnect_session();
  expect_both_clean();
  EXPECT_EQ(host->status()["toast"], "远程会话已结束：对方已断开");

  // The old code is refused now, and the host says why.
  connect(host_address(), old_otp);
  ASSERT_TRUE(pump([&] { return shown.connect_stage.failed(); }));
  EXPECT_EQ(shown.connect_stage.message, "局域网连接失败：密码不正确");
  EXPECT_EQ(host->status()["pending"], "-");
}

// A still session with its picture asks the window for frames at the main pages' idle pace (the
// pictures, pointer reports and statistics ask for their own); a transfer under way moves its
// row at the picture's pace, from whichever poll finds it.
TEST_F(Harness, AStillSessionKeepsTheIdlePaceUnlessATransferRuns) {
  start_session();
  auto soonest = [&](bool ui_frame = true) {
    repaint.take();
    connection.poll(repaint, ui_frame);
    const std::vector<int> asked = repaint.take();
    return asked.empty() ? -1 : *std::min_element(asked.begin(), asked.end());
  };
  EXPECT_EQ(soonest(), kIdleRepaintMs);
  TransferRecords& records = net.facilities->file_transfer_hub().records();
  records.upsert(TransferRecord{"a.txt", 9, 0, 100, false, TransferDirection::kReceive, false});
  EXPECT_EQ(soonest(false), kPictureRepaintMs) << "the session tick finds it first";
  EXPECT_EQ(soonest(), kPictureRepaintMs);
  records.update(9, TransferDirection::kReceive, 100, true, false);
  EXPECT_EQ(soonest(), kIdleRepaintMs);
  connection.disconnect_session();
  expect_both_clean();
}

TEST_F(Harness, HostEndsTheSession) {
  start_session();
  EXPECT_EQ(host->command("disconnect"), "done");
  ASSERT_TRUE(pump([&] { return !net.has_session(); }));
  EXPECT_EQ(ui.toast->text, "对方已断开");
  EXPECT_FALSE(shown.session_info);
  expect_both_clean();
}

TEST_F(Harness, RejectionExpiryAndWrongPasswordEndTheAttempt) {
  struct Case {
    std::string action;  // what the host does with the request
    std::string message;
  };
  const Case cases[] = {
      {"reject", "对方拒绝了连接"},
      {"advance 180001", "对方拒绝了连接"},
      {"wrong-password", "局域网连接失败：密码不正确"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    const std::string otp = host->status()["otp"];
    connect(host_address(), c.action == "wrong-password" ? otp + "x" : otp);
    if (c.action != "wrong-password") {
      ASSERT_TRUE(wait_host([](auto& s) { return s["pending"] != "-"; }));
      ASSERT_TRUE(pump([&] { return net.has_session(); }));
      EXPECT_TRUE(net.attempt.direct_approval_pending);
      if (c.action == "reject") {
        EXPECT_EQ(host->command("reject"), "done");
      } else {
        EXPECT_EQ(host->command(c.action), "done");
        ASSERT_TRUE(wait_host([](auto& s) { return s["toast"] == "连接请求已超时"; }));
      }
    }
    ASSERT_TRUE(pump([&] { return shown.connect_stage.failed(); }));
    EXPECT_EQ(shown.connect_stage.message, c.message);
    if (c.action != "wrong-password") {
      EXPECT_EQ(net.route.stage, "局域网授权或首帧");
    } else {
      // The host's user learns of it, and its audit log keeps it.
      EXPECT_TRUE(wait_host([](auto& s) { return s["toast"] == "已拒绝对方的连接请求：密码不正确"; }))
          << host->command("status");
      EXPECT_NE(testing::read_text(testing::data_folder(host_data.path()) / "audit.log")
                    .find("拒绝未通过握手的直连  对方密码摘要不正确"),
                std::string::npos);
    }
    expect_both_clean();
  }
}

TEST_F(Harness, NoPictureWithin190SecondsFailsTheAddressConnect) {
  ASSERT_TRUE(request_until_pending([&] { return host_address(); }));
  ASSERT_TRUE(pump([&] { return net.has_session(); }));
  SkewClock::instance().advance_ms(189'000);
  pump([] { return false; }, 100);
  EXPECT_TRUE(net.has_session());
  SkewClock::instance().advance_ms(1'001);
  ASSERT_TRUE(pump([&] { return shown.connect_stage.failed(); }));
  EXPECT_EQ(shown.connect_stage.message, "局域网连接未收到画面，请确认被控端是否批准及屏幕共享状态");
  EXPECT_EQ(host->command("reject"), "done");
  expect_both_clean();
}

TEST_F(Harness, DiscoveredDeviceConnectsWithoutProfile) {
  const std::string host_id = host->status()["id"];
  ASSERT_TRUE(pump([&] {
    for (const LanDevice& device : net.lan.devices) {
      if (device.device_id == host_id) return true;
    }
    return false;
  }));
  bool listed = false;
  for (const DeviceGroup& group : ui.lan_groups) {
    if (group.key != "lan") continue;
    for (const DeviceRow& row : group.rows) listed = listed || row.name == "HostBox";
  }
  EXPECT_TRUE(listed);

  ASSERT_TRUE(request_until_pending([&] { return host_id; }, [&] { ASSERT_TRUE(shown.connect_stage.active()); }));
  EXPECT_EQ(host->command("accept"), "done");
  ASSERT_TRUE(pump([&] { return picture_arrived(); }));
  EXPECT_EQ(net.attempt.target_id, host_id);
  connection.disconnect_session();
  expect_both_clean();
}

}  // namespace
}  // namespace jx::harness_test
