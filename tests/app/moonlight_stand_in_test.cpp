// The session's Moonlight job with the stand-in programs: the job finds the stand-in Sunshine
// through the stream tunnel of an in-process session pair (viewer on 127.0.0.2, host replaying
// to 127.0.0.1), starts the stand-in Moonlight through its "moonlight" script, and that client's
// bytes, datagrams and stream cross the tunnel to the stand-in Sunshine and back.

#include <gtest/gtest.h>

#include "app/app_game_stream.h"
#include "services/game_stream/moonlight.h"
#include "support/eventually.h"
#include "support/game_stream_stand_ins.h"
#include "support/require.h"
#include "support/sunshine_rig.h"
#include "support/test_env.h"

namespace jx::moonlight_stand_in_test {
namespace {

namespace fs = std::filesystem;
using testing::line_starting;
using testing::words_of;

constexpr int kDriveWaitMs = 240'000;  // 32 MiB and 40,000 datagrams through the tunnel, on a loaded machine
constexpr int64_t kTag = 5;

TEST(MoonlightStandIns, StreamThroughTheTunnelEndToEnd) {
  auto sunshine = testing::require(
      testing::StandInSunshine::start({"--bind", "127.0.0.1", "--identity", "TEST-ID", "--stream", "2000"}), "sunshine");
  testing::TempDir dir;
  const fs::path log = dir.path() / "moonlight.log";
  GameStreamEnv env;
  env.programs.data_dir = dir.path() / "data";
  env.programs.program_dir = dir.path() / "program";
  env.programs.install_dirs = {};
  MoonlightSettings settings;
  settings.identity = "test-id";
  settings.executable =
      testing::write_moonlight_script(dir.path() / "client", {"--log", log.string(), "--drive", "--stream-expect", "2000"})
          .string();
  ASSERT_TRUE(save_moonlight_settings(env.programs.data_dir, settings).ok());

  testing::Rig tunnel;
  std::optional<MoonlightJob> job;
  ASSERT_TRUE(start_moonlight_job(job, MoonlightRowRequest::kStream, kTag, {}, *tunnel.viewer, testing::kViewerAddress, env)
                  .ok());
  std::optional<std::string> toast;
  VideoRequest video;
  ASSERT_TRUE(testing::eventually([&] {
    toast = poll_moonlight_job(job, kTag, video, 1280, 800, env);
    return !job.has_value();
  }));
  ASSERT_EQ(toast, "已启动 Moonlight");

  std::vector<std::string> lines;
  ASSERT_TRUE(testing::eventually(
      [&] {
        lines = testing::moonlight_log_lines(log);
        return !lines.empty() && lines.back() == "done";
      },
      kDriveWaitMs))
      << testing::moonlight_log_lines(log).size();
  for (const std::string& line : lines) std::printf("moonlight: %s\n", line.c_str());

  // Started as the launcher starts Moonlight: the tunnel's end, the settings' app and the
  // session's video, in moonlight-client with its portable.dat.
  EXPECT_EQ(line_starting(lines, "argv "),
            "argv stream 127.0.0.2:47989 Desktop --resolution 1920x1200 --bitrate 4000 --fps 30");
  EXPECT_EQ(line_starting(lines, "cwd "), "cwd " + (env.programs.data_dir / "moonlight-client").string());
  EXPECT_EQ(line_starting(lines, "portable.dat "), "portable.dat present");
  EXPECT_EQ(line_starting(lines, "serverinfo "), "serverinfo TEST-ID");

  // 16 MiB each way on both TCP ports, the same bytes at the stand-in Sunshine and back.
  for (int port : {48010, 47984}) {
    SCOPED_TRACE(port);
    const std::vector<std::string> client = words_of(line_starting(lines, "tcp " + std::to_string(port) + " "));
    ASSERT_EQ(client.size(), 10u) << line_starting(lines, "tcp " + std::to_string(port));
    EXPECT_EQ(client[3], "16777216");
    EXPECT_EQ(client[7], "16777216");
    EXPECT_EQ(client[5], client[9]);
    const std::vector<std::string> host = words_of(sunshine->tcp_line(port));
    ASSERT_EQ(host.size(), 8u);
    EXPECT_EQ(host[3], "127.0.0.1");
    EXPECT_EQ(host[5], "16777216");
    EXPECT_EQ(host[7], client[5]);
  }
  // 10,000 datagrams each way on both UDP ports, every one back unchanged.
  for (int port : {47999, 48000}) {
    const std::string line = line_starting(lines, "udp " + std::to_string(port) + " ");
    const std::vector<std::string> words = words_of(line);
    ASSERT_EQ(words.size(), 12u) << line;
    EXPECT_EQ(words[3], "10000") << line;
    EXPECT_EQ(words[5], "10000") << line;
    EXPECT_EQ(words[7], "0") << line;
  }
  // The host's paced stream arrives intact (datagrams may be lost, none changed).
  const std::vector<std::string> stream = words_of(line_starting(lines, "stream "));
  ASSERT_EQ(stream.size(), 9u);
  EXPECT_GT(std::stoi(stream[2]), 0);
  EXPECT_EQ(stream[6], "0");
  std::printf("stream through the tunnel: %s of 2000 datagrams\n", stream[2].c_str());

  // The stand-in Sunshine saw only the host's replay from 127.0.0.1.
  const std::vector<std::string> peers = sunshine->peers();
  EXPECT_FALSE(peers.empty());
  for (const std::string& peer : peers) EXPECT_EQ(words_of(peer).back(), "127.0.0.1") << peer;
  EXPECT_EQ(tunnel.viewer_log->count(kStreamHello), 1u);
}

}  // namespace
}  // namespace jx::moonlight_stand_in_test
