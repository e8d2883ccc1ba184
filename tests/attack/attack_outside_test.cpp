// Hostile output of an outside program: a Tailscale client whose peers carry forged names, that
// prints 16 MB of "[", and that hangs after starting a child of its own. The real client run and
// status reader.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "attack_support.h"
#include "base/peer_text.h"
#include "services/tailscale.h"
#include "support/eventually.h"
#include "support/scripted_tailscale.h"

namespace jx::attack::attack_outside_test {
namespace {

constexpr size_t kMiB = 1u << 20;

// Whether process `pid` is gone (or only waits to be collected).
bool process_ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(AttackOutsideProgram, PeerNamesCannotForgeRowsOrFillThePage) {
  testing::ScriptedTailscale cli;
  const std::string huge(100'000, 'H');
  cli.state(R"({"BackendState":"Running","Self":{"TailscaleIPs":["100.64.0.1"]},"Peer":{)"
            R"("a":{"HostName":"office\n伪造的一行 · 100.64.0.66","Online":true,"TailscaleIPs":["100.64.0.2"]},)"
            R"("b":{"HostName":")" + huge + R"(","Online":true,"TailscaleIPs":["100.64.0.3"]},)"
            R"("c":{"HostName":"\u202eevil\u001b[2J","Online":true,"TailscaleIPs":["100.64.0.4"]}}})");
  Result<TailscaleStatus> status = read_tailscale_status(cli.programs);
  ASSERT_TRUE(status.ok()) << status.error().text;
  ASSERT_EQ(status->peers.size(), 3u);
  for (const TailscalePeer& peer : status->peers) {
    std::printf("peer row name: %s\n", peer.name.substr(0, 80).c_str());
    EXPECT_EQ(peer.name.find('\n'), std::string::npos);
    EXPECT_EQ(peer.name.find('\x1b'), std::string::npos);
    EXPECT_EQ(peer.name, escape_peer_text(peer.name));  // shown as it is, nothing left to escape
    EXPECT_LE(peer.name.size(), kTailscaleTextChars * 6) << "characters of at most 6 bytes";
  }
}

TEST(AttackOutsideProgram, SixteenMegabytesOfBracketsAreRefusedWithoutTheMemory) {
  testing::ScriptedTailscale cli;
  cli.state(std::string(kTailscaleStatusMaxBytes, '['));
  std::atomic<bool> done{false};
  const size_t baseline = memory_in_use();
  std::atomic<size_t> peak{baseline};
  std::thread sampler([&] {
    while (!done.load()) {
      peak = std::max(peak.load(), memory_in_use());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the sampling pace
    }
  });
  Result<TailscaleStatus> status = read_tailscale_status(cli.programs);
  done = true;
  sampler.join();
  std::printf("16 MB of '[': %s %zu MiB before, %zu MiB at most (load %s)\n", memory_in_use_kind(), baseline / kMiB, peak.load() / kMiB,
              load_average().c_str());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text, kTailscaleStatusUnreadable);
  // The output itself is read whole (16 MB); parsing it may not cost much more.
  EXPECT_LT(peak.load() - baseline, 80 * kMiB);
}

TEST(AttackOutsideProgram, ATimedOutClientEndsWithEverythingItStarted) {
  testing::ScriptedTailscale cli;
  testing::write_script(cli.dir() / "tailscale",
                        "d=$(dirname \"$0\")\n"
                        "sleep 1000 &\n"
                        "echo $! > \"$d/child.pid\"\n"
                        "exec sleep 1000\n");
  // The client must have started its child before its time runs out: on a loaded machine the
  // shell may not get that far within the limit, and the run is then repeated with a longer one.
  const std::filesystem::path child_pid = cli.dir() / "child.pid";
  std::string written;
  for (int limit_ms = 300; written.empty() && limit_ms <= testing::scaled_wait_ms(testing::kGenerousWaitMs);
       limit_ms *= 2) {
    std::filesystem::remove(child_pid);
    cli.programs.tailscale_status_timeout_ms = limit_ms;
    Result<TailscaleStatus> status = read_tailscale_status(cli.programs);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text, kTailscaleStatusUnreadable);
    written = testing::read_text(child_pid);
  }
  ASSERT_FALSE(written.empty()) << "the client never started its child";
  const int child = std::stoi(written);
  const bool ended = testing::eventually([&] { return process_ended(child); });
  std::printf("the client's own child %d %s\n", child, ended ? "ended with it" : "is STILL RUNNING");
  if (!ended) ::kill(child, SIGKILL);
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace jx::attack::attack_outside_test
