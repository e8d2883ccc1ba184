// The signed node directory in a real registration: a host peer (a second process, see
// harness_peer.h) whose automatic profile names only a node that nobody listens on finds the
// test signal node (tools/test_signal_node) through a directory served by a private nginx, and
// this process, the viewer, reaches it by device ID. Restarted while nginx is down, the host
// registers from the cached directory alone. A faulty directory source is logged and
// registration goes on; no source at all logs nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "connect/poll.h"
#include "connect/shell_actions.h"
#include "connect/signal_state.h"
#include "connect/teardown.h"
#include "connect/viewer_flow.h"
#include "connect_test_util.h"
#include "harness_peer.h"
#include "proto/node_profile.h"
#include "signal/directory.h"
#include "signal/directory_test_util.h"
#include "store/node_profiles.h"
#include "support/nginx.h"
#include "support/require.h"
#include "support/signal_node.h"
#include "support/test_env.h"
#include "support/fake_clock.h"
#include "support/connect_fixture.h"

namespace jx::directory_registration_test {
namespace {

using testing::data_folder;
using testing::HostPeer;
using testing::peer_log;
using testing::read_text;

constexpr auto kPass = std::chrono::milliseconds(10);
// A port on 127.0.0.1 that nothing listens on in the test's network namespace.
constexpr std::string_view kDeadNode = "127.0.0.1:9";

void write_source(const std::filesystem::path& root, const std::string& text) {
  std::ofstream(data_folder(root) / std::string(kDirectorySourceFileName), std::ios::binary) << text;
}

class DirectoryRegistration : public ::testing::Test, public testing::ConnectFixture {
 protected:
  DirectoryRegistration() : ConnectFixture(testing::SkewClock::instance()) {}
  void SetUp() override {
    testing::prepare_harness_viewer(ui, connection);
    nodes = testing::require(testing::SignalNodeProcess::start(1), "signal node");
    server = testing::require(testing::NginxServer::start(), "nginx");
  }
  void TearDown() override {
    connection.disconnect_session();
    drop_signal_pool(net);
  }

  // Starts a host peer on `root` and has it register, trusting the test authority.
  std::unique_ptr<HostPeer> start_host(const std::filesystem::path& root) {
    auto host = std::make_unique<HostPeer>(root);
    EXPECT_EQ(host->command("signal " + server->ca_file().string()), "done");
    return host;
  }
  // Runs viewer passes until `done` holds (real time, generous).
  bool pump(const std::function<bool()>& done) {
    return testing::eventually([&] {
      connection.poll(repaint, true);
      std::this_thread::sleep_for(kPass);
      return done();
    });
  }
  // Waits until `host` reports itself online on the signal node and the node lists its ID.
  bool host_registered(HostPeer& host, std::string& id) {
    return testing::eventually([&] {
      std::map<std::string, std::string> status = host.status();
      id = status["id"];
      if (status["online"] != "1") return false;
      const std::vector<std::string> ids = nodes->registrations(0);
      return std::find(ids.begin(), ids.end(), id) != ids.end() ||
             std::find(ids.begin(), ids.end(), id + ":probe") != ids.end();
    });
  }

  std::unique_ptr<testing::SignalNodeProcess> nodes;
  std::unique_ptr<testing::NginxServer> server;
};

TEST_F(DirectoryRegistration, TheDirectoryLeadsToTheNodeAndItsCacheServesWithoutTheServer) {
  const testing::SigningKey signer(7);
  testing::ManifestSpec spec;
  spec.sequence = 4;
  spec.issued_at = unix_time_secs(testing::SkewClock::instance()) - 60;
  spec.expires_at = unix_time_secs(testing::SkewClock::instance()) + 86'400;
  spec.signals = {nodes->address(0)};
  spec.relays = {};
  const std::string document = testing::signed_document(signer, spec);
  server->put("directory.json", document);

  testing::TempDir host_root;
  testing::write_profile_naming(host_root.path(), std::string(kDeadNode));
  write_source(host_root.path(), testing::source_text(server->url("directory.json"), signer.public_hex()));

  std::string host_id;
  {
    std::unique_ptr<HostPeer> host = start_host(host_root.path());
    ASSERT_TRUE(host_registered(*host, host_id)) << peer_log(host_root.path());
    EXPECT_EQ(read_text(data_folder(host_root.path()) / std::string(kDirectoryCacheFileName)), document);
    EXPECT_EQ(peer_log(host_root.path()).find("节点清单配置"), std::string::npos);

    // The viewer names the node itself and asks for the host by its device ID.
    ASSERT_TRUE(save_node_profile([&] {
                  NodeProfile profile;
                  profile.name = "直连";
                  profile.signals = {nodes->address(0)};
                  return profile;
                }())
                    .ok());
    request_connect(ui, host_id, "HostBox", host->status()["otp"]);
    connection.dispatch_connect_request(*std::exchange(ui.connect_request, std::nullopt));
    ASSERT_TRUE(pump([&] { return host->status()["pending"] == ui.own_id; }))
        << host->command("status") << shown.status_text << shown.connect_stage.message;
    EXPECT_EQ(host->command("accept"), "done");
    ASSERT_TRUE(pump([&] { return shown.session_info && shown.session_info->frames > 0; }))
        << shown.connect_stage.message << host->command("status");
    connection.disconnect_session();
    // The viewer's automatic profile has no directory source: nothing about it is logged.
    EXPECT_EQ(testing::startup_log_text().find("节点清单配置"), std::string::npos);
  }

  // Without the server the cache written by the first run is enough.
  server->stop();
  const size_t from = nodes->event_count();
  std::unique_ptr<HostPeer> host = start_host(host_root.path());
  ASSERT_TRUE(nodes->wait_event(testing::starts_with("registered 0 "), from).has_value())
      << peer_log(host_root.path());
  std::string again;
  ASSERT_TRUE(host_registered(*host, again)) << peer_log(host_root.path());
  EXPECT_EQ(again, host_id);
  EXPECT_EQ(host->status()["signal"], nodes->address(0));
  EXPECT_EQ(read_text(data_folder(host_root.path()) / std::string(kDirectoryCacheFileName)), document);
}

TEST_F(DirectoryRegistration, AFaultySourceIsLoggedAndRegistrationGoesOn) {
  testing::TempDir host_root;
  testing::write_profile_naming(host_root.path(), nodes->address(0));
  write_source(host_root.path(),
               testing::source_text(server->url("directory.json"), std::string(62, 'a')));  // 31 bytes
  std::unique_ptr<HostPeer> host = start_host(host_root.path());
  std::string id;
  ASSERT_TRUE(host_registered(*host, id)) << peer_log(host_root.path());
  EXPECT_NE(peer_log(host_root.path()).find(format_text(kDirectoryConfigLog, {kDirectoryKeyLength})),
            std::string::npos)
      << peer_log(host_root.path());
}

}  // namespace
}  // namespace jx::directory_registration_test
