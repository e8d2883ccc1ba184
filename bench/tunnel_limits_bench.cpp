// The host's tunnels under a viewer that opens and closes without end or sends to targets that
// take nothing, and the Tailscale status reading at its size limit. Counters: the most threads and
// descriptors alive at once beyond those before (churn), the growth of the resident memory
// (targets that take nothing), and the peers read (status).

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/clock.h"
#include "net/socket.h"
#include "services/tailscale.h"
#include "session/tunnel_host.h"
#include "support/loopback.h"

namespace jx::bench {
namespace {

size_t entries_of(const char* folder) {
  size_t count = 0;
  if (DIR* dir = ::opendir(folder)) {
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}

double resident_mib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// A port of 127.0.0.1 whose queue of finished handshakes is full (its listener never accepts):
// every connection attempt toward it hangs.
struct BlackHole {
  Result<TcpListener> listener = TcpListener::bind(*SocketAddress::from_ip("127.0.0.1", 0), 0);
  std::vector<Socket> fillers;
  BlackHole() {
    for (int i = 0; listener.ok() && i < 8; ++i) {
      Result<Socket> filler = connect_tcp(listener->local_address(), 300);
      if (!filler.ok()) break;
      fillers.push_back(std::move(filler).value());
    }
  }
};

// 3,000 tunnels opened and closed at once toward the black hole.
void BM_TunnelOpenCloseChurn(benchmark::State& state) {
  auto links = testing::sealed_loopback_transports();
  BlackHole hole;
  if (!links.ok() || !hole.listener.ok()) return state.SkipWithError("no loopback");
  const uint16_t port = hole.listener->local_address().port();
  size_t peak_threads = 0, peak_descriptors = 0;
  for (auto _ : state) {
    HostTunnels tunnels(machine_clock());
    const size_t threads = entries_of("/proc/self/task"), descriptors = entries_of("/proc/self/fd");
    for (uint32_t id = 0; id < 3000; ++id) {
      tunnels.handle_tunnel(TunnelMsg{TunnelMsg::Open{id, "127.0.0.1", port}}, links->host.sender());
      tunnels.handle_tunnel(TunnelMsg{TunnelMsg::Close{id, ""}}, links->host.sender());
      peak_threads = std::max(peak_threads, entries_of("/proc/self/task") - threads);
      peak_descriptors = std::max(peak_descriptors, entries_of("/proc/self/fd") - descriptors);
    }
    tunnels.close_all();
  }
  state.counters["peak_threads"] = static_cast<double>(peak_threads);
  state.counters["peak_descriptors"] = static_cast<double>(peak_descriptors);
}

// 64 tunnels toward the black hole (nothing is ever taken, and nothing waits in the system's
// buffers), each sent just under what one tunnel may queue, in reads of 16 KiB as a viewer sends
// them; the counter is the most resident memory gained at any point.
void BM_TunnelsToTargetsThatTakeNothing(benchmark::State& state) {
  auto links = testing::sealed_loopback_transports();
  BlackHole hole;
  if (!links.ok() || !hole.listener.ok()) return state.SkipWithError("no loopback");
  const uint16_t port = hole.listener->local_address().port();
  double growth = 0;
  for (auto _ : state) {
    const double before = resident_mib();
    growth = 0;
    HostTunnels tunnels(machine_clock());
    for (uint32_t id = 0; id < 64; ++id) {
      tunnels.handle_tunnel(TunnelMsg{TunnelMsg::Open{id, "127.0.0.1", port}}, links->host.sender());
    }
    const Bytes chunk(kTunnelReadBytes, 0x5a);
    for (size_t sent = 0; sent + 2 * chunk.size() < TunnelStream::kMaxPendingBytes; sent += chunk.size()) {
      for (uint32_t id = 0; id < 64; ++id) {
        tunnels.handle_tunnel(TunnelMsg{TunnelMsg::Data{id, chunk}}, links->host.sender());
      }
      growth = std::max(growth, resident_mib() - before);
    }
    tunnels.close_all();
  }
  state.counters["resident_growth_mib"] = growth;
}

void BM_TailscaleStatusQuarterMillionPeers(benchmark::State& state) {
  std::string json = R"({"BackendState":"Running","Peer":{)";
  size_t peers = 0;
  for (;; ++peers) {
    const std::string entry = std::string(peers ? "," : "") + "\"nodekey:" + std::to_string(peers) +
                              R"(":{"HostName":"h)" + std::to_string(peers) + R"(","Online":true,"TailscaleIPs":["100.)" +
                              std::to_string(64 + (peers >> 16) % 64) + "." + std::to_string((peers >> 8) & 255) + "." +
                              std::to_string(peers & 255) + R"("]})";
    if (json.size() + entry.size() + 2 > kTailscaleStatusMaxBytes) break;
    json += entry;
  }
  json += "}}";
  size_t read = 0;
  for (auto _ : state) {
    Result<TailscaleStatus> status = parse_tailscale_status(json);
    read = status.ok() ? status->peers.size() : 0;
  }
  state.counters["peers"] = static_cast<double>(read);
}

BENCHMARK(BM_TunnelOpenCloseChurn)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_TunnelsToTargetsThatTakeNothing)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_TailscaleStatusQuarterMillionPeers)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace jx::bench

BENCHMARK_MAIN();
