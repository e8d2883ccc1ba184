// The session's Moonlight job through the stream tunnel of an in-process session pair (viewer
// on 127.0.0.2), with a stand-in Sunshine answering /serverinfo on the host's 127.0.0.1:47989.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_game_stream.h"
#include "net/socket.h"
#include "services/game_stream/moonlight.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/sunshine_rig.h"
#include "support/test_env.h"
#include "session/sunshine_tunnel.h"

namespace jx::moonlight_job_test {
namespace {

// Answers every connection on 127.0.0.1:47989 with one /serverinfo document and closes.
class ServerinfoServer {
 public:
  // The constructor's EXPECT records a failed bind. The thread starts last, once the listener and
  // the identity it reads are in place.
  explicit ServerinfoServer(std::string identity) : identity_(std::move(identity)) {
    auto listener = TcpListener::bind(*SocketAddress::from_ip("127.0.0.1", 47989));
    EXPECT_TRUE(listener.ok());
    listener_ = std::move(listener).value();
    thread_ = std::thread([this] {
      while (!stop_) {
        // The short accept timeout brings the loop back to stop_ when nobody connects, so the
        // destructor's join can return.
        auto client = listener_.accept(50);
        if (!client.ok()) continue;
        char request[4096];
        // Bounds the read, so a client that connects and sends nothing cannot hold up the loop or
        // the join. What was read is ignored: every request gets the same document.
        set_receive_timeout(client.value().fd(), 2000);
        (void)::recv(client.value().fd(), request, sizeof request, 0);
        const std::string body = "<root status_code=\"200\"><appversion>7.1.431.-1</appversion><uniqueid>" + identity_ +
                                 "</uniqueid><PairStatus>0</PairStatus></root>";
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\nConnection: close\r\n\r\n" + body;
        send_all(client.value().fd(), as_bytes(answer));
        ::shutdown(client.value().fd(), SHUT_WR);
        ++served_;
      }
    });
  }
  ~ServerinfoServer() {
    // Must be set before the join, as the thread leaves its loop only on this flag.
    stop_ = true;
    thread_.join();
  }
  int served() const { return served_.load(); }

 private:
  std::string identity_;
  TcpListener listener_;
  std::thread thread_;
  // Atomic because the destructor sets it on one thread while the server loop reads it on another;
  // served_ crosses the other way.
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
};

struct JobRig {
  explicit JobRig(bool host_answers = true, Clock& clock = machine_clock()) : tunnel(host_answers, clock) {
    // The job and the tunnel share one clock, so advancing a fake one moves both. Only its address
    // is kept here, so the clock must outlive the rig.
    env.clock = &clock;
    env.programs.data_dir = dir.path() / "data";
    env.programs.program_dir = dir.path() / "program";
    env.programs.install_dirs = {dir.path() / "bin"};
    // Records the launch and fails it, so no process starts and the text "recorded" comes back in
    // the job's toast. The lambda holds this, so a rig must stay where it was built.
    env.programs.launch = [this](const LaunchSpec& spec) -> Result<std::unique_ptr<LaunchedProcess>> {
      std::lock_guard lock(mu);
      launched.push_back(spec);
      return Error("recorded");
    };
    std::filesystem::create_directories(dir.path() / "bin");
    std::ofstream(dir.path() / "bin" / "moonlight") << "#!/bin/sh\n";
  }
  // Writes the settings to the data directory that env hands to the job, so it has to run before
  // the job starts.
  void confirm(std::string identity) {
    MoonlightSettings settings;
    settings.identity = std::move(identity);
    ASSERT_TRUE(save_moonlight_settings(env.programs.data_dir, settings).ok());
  }
  // Starts the job and polls it as the session view does until it reports.
  std::optional<std::string> run(MoonlightRowRequest request, const std::function<void()>& while_waiting = {}) {
    EXPECT_TRUE(start_moonlight_job(job, request, kTag, profiles, *tunnel.viewer, testing::kViewerAddress, env).ok());
    std::optional<std::string> toast;
    // Each poll overwrites toast, so the value returned is the one from the poll that cleared the
    // job.
    EXPECT_TRUE(testing::eventually([&] {
      if (while_waiting) while_waiting();
      toast = poll_moonlight_job(job, kTag, video, 1600, 1000, env);
      return !job.has_value();
    }));
    return toast;
  }

  static constexpr int64_t kTag = 77;
  testing::TempDir dir;
  GameStreamEnv env;
  // Declared before job and so destroyed after it, since the job is started on this tunnel's
  // viewer.
  testing::Rig tunnel;
  std::optional<MoonlightJob> job;
  std::vector<NodeProfile> profiles;
  VideoRequest video;
  std::mutex mu;
  std::vector<LaunchSpec> launched;
};

TEST(MoonlightJob, ThroughTheTunnelWithTheConfirmedIdentity) {
  ServerinfoServer sunshine("TEST-ID");
  JobRig rig;
  rig.confirm("test-id");
  EXPECT_EQ(rig.run(MoonlightRowRequest::kStream), "无法启动 Moonlight：recorded");
  EXPECT_GE(sunshine.served(), 1);
  std::lock_guard lock(rig.mu);
  ASSERT_EQ(rig.launched.size(), 1u);
  EXPECT_EQ(rig.launched[0].arguments,
            (std::vector<std::string>{"stream", "127.0.0.2:47989", "Desktop", "--resolution", "1920x1200", "--bitrate",
                                      "4000", "--fps", "30"}));
  EXPECT_EQ(rig.tunnel.viewer_log->count(kStreamHello), 1u);
}

TEST(MoonlightJob, Refusals) {
  {
    ServerinfoServer sunshine("OTHER-ID");
    JobRig rig;
    rig.confirm("test-id");
    EXPECT_EQ(rig.run(MoonlightRowRequest::kPair), std::string(kMoonlightTunnelIdentityDiffers));
  }
  {
    JobRig rig;
    NodeProfile profile;
    profile.policy.kind = WirePolicyKind::kForcedRelay;
    // Must be in the list before run, which passes the profiles to the start. No server is set up
    // here, as the refusal needs no answer from one.
    rig.profiles.push_back(profile);
    EXPECT_EQ(rig.run(MoonlightRowRequest::kStream), std::string(kMoonlightRelayForced));
  }
  {
    // A host without the stream right never answers the hello.
    testing::LastingFakeClock clock;
    JobRig rig(false, *clock);
    bool advanced = false;
    EXPECT_EQ(rig.run(MoonlightRowRequest::kStream,
                      [&] {
                        // Time moves only once the hello is logged, so the 3000 ms count against
                        // the wait for its answer, and the flag makes the jump happen once.
                        if (!advanced && rig.tunnel.viewer_log->count(kStreamHello) == 1) {
                          clock->advance_ms(3000);
                          advanced = true;
                        }
                      }),
              std::string(kStreamNotAuthorized));
  }
}

TEST(MoonlightJob, ALateOutcomeOfAnEarlierSessionIsDropped) {
  ServerinfoServer sunshine("TEST-ID");
  JobRig rig;
  ASSERT_TRUE(start_moonlight_job(rig.job, MoonlightRowRequest::kStream, JobRig::kTag, rig.profiles, *rig.tunnel.viewer,
                                  testing::kViewerAddress, rig.env)
                  .ok());
  // The job was started with tag 77 and is polled with 78: a single poll yields no toast and
  // clears the job, without waiting for its outcome.
  EXPECT_EQ(poll_moonlight_job(rig.job, JobRig::kTag + 1, rig.video, 0, 0, rig.env), std::nullopt);
  EXPECT_FALSE(rig.job.has_value());
}

}  // namespace
}  // namespace jx::moonlight_job_test
