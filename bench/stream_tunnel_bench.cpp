// The game-stream tunnel through a whole sealed session over 127.0.0.1 (host and viewer in this
// process). A stand-in Sunshine on 127.0.0.3 sends numbered, time-stamped datagrams on 47998
// once the client's first datagram reached it; the client (Moonlight's stand-in) reads them from
// the viewer's 127.0.0.1:47998. Counters: datagrams delivered per second, loss in percent and
// the 99th-percentile delay, and TCP megabytes per second on 48010. Run on two cores with
// `taskset -c 0,1`.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "session/sunshine_stream.h"
#include "support/loopback_session.h"

namespace jx {
namespace {

constexpr const char* kSunshineAddress = "127.0.0.3";
constexpr size_t kVideoDatagram = 1392;

// Sender and reader share this steady clock within one process, so a stamp can be subtracted
// directly from the arrival time.
int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

sockaddr_in address(const char* ip, uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  inet_pton(AF_INET, ip, &out.sin_addr);
  return out;
}

// Port 0 gives the socket a free port. The 8 MiB receive buffer is a request that the kernel may
// cap; it lets bursts wait for the reader instead of being dropped at the socket.
Socket bound_udp(const char* ip, uint16_t port) {
  Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const sockaddr_in at = address(ip, port);
  ::bind(s.fd(), reinterpret_cast<const sockaddr*>(&at), sizeof at);
  int size = 8 << 20;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return s;
}

// Keeps the session alive for as long as the benchmark uses the tunnel. `ok` is true only once the
// start request was answered with success; `session` is null when the session itself did not
// start.
struct TunnelSession {
  std::unique_ptr<LoopbackSession> session;
  bool ok = false;
};

TunnelSession open_tunnel() {
  LoopbackOptions options;
  options.permissions.sunshine_stream = true;
  options.host_environment.make_capturer = [] { return std::make_unique<MovingBoxCapturer>(320, 240); };
  options.host_environment.make_injector = [] { return std::make_unique<NullInjector>(); };
  options.host_environment.make_cursor_source = [] { return std::make_unique<NullCursorSource>(); };
  options.host_environment.clipboard = std::make_shared<NullClipboard>();
  options.host_environment.sunshine_host_target = kSunshineAddress;
  TunnelSession out;
  auto started = start_loopback_session(std::move(options));
  if (!started.ok()) return out;
  out.session = std::move(started).value();
  // The sending end travels inside the request, and the one status that answers it comes back on
  // `rx`.
  auto [tx, rx] = make_channel<Status>(1);
  if (!push_sunshine_packet(out.session->viewer->stream_handle(), SunshineStartRequest{std::move(tx)}, true).ok()) return out;
  auto answer = rx.recv_for(std::chrono::seconds(10));
  // Two checks: that an answer came in time, and that the answer itself is a success.
  out.ok = answer.ok() && answer.value->ok();
  return out;
}

// Sends `count` video datagrams (paced: bursts of 30 every 1/60 s; else back to back) from the
// stand-in Sunshine, with audio on 48000 and input on 47999 beside when paced; the client counts
// what arrives and when.
void run_datagrams(benchmark::State& state, bool paced) {
  TunnelSession tunnel = open_tunnel();
  if (!tunnel.ok) {
    state.SkipWithError("tunnel did not start");
    return;
  }
  Socket sunshine_video = bound_udp(kSunshineAddress, 47998);
  Socket sunshine_audio = bound_udp(kSunshineAddress, 48000);
  Socket sunshine_input = bound_udp(kSunshineAddress, 47999);
  Socket client_video = bound_udp("127.0.0.1", 0);
  Socket client_audio = bound_udp("127.0.0.1", 0);
  Socket client_input = bound_udp("127.0.0.1", 0);
  const sockaddr_in viewer_video = address("127.0.0.1", 47998);
  const sockaddr_in viewer_audio = address("127.0.0.1", 48000);
  const sockaddr_in viewer_input = address("127.0.0.1", 47999);

  // The first datagrams tell the stand-in where the relays are.
  sockaddr_in relay_video{}, relay_audio{};
  for (auto [client, viewer, sunshine, relay] :
       {std::tuple{&client_video, &viewer_video, &sunshine_video, &relay_video},
        std::tuple{&client_audio, &viewer_audio, &sunshine_audio, &relay_audio}}) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const char hello = 'h';
      ::sendto(client->fd(), &hello, 1, 0, reinterpret_cast<const sockaddr*>(viewer), sizeof *viewer);
      pollfd p{sunshine->fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) {
        char byte;
        socklen_t length = sizeof *relay;
        ::recvfrom(sunshine->fd(), &byte, 1, 0, reinterpret_cast<sockaddr*>(relay), &length);
        break;
      }
    }
  }

  // Paced, 1800 datagrams make 60 bursts of 30, one second of video: 1800 × 1392 × 8 is about 20
  // Mbit. Unpaced, 20,000 datagrams are about 27.8 MB.
  const uint32_t per_iteration = paced ? 1800 : 20000;
  uint64_t sent = 0;
  uint64_t received = 0;
  std::vector<int64_t> delays;
  double seconds = 0;
  for (auto _ : state) {
    std::atomic<bool> sending{true};
    const int64_t start = now_ns();
    // The sender works beside the reading loop and captures locals by reference, so it must be
    // joined before the iteration ends.
    std::thread sender([&] {
      std::vector<uint8_t> datagram(kVideoDatagram, 0x42);
      std::vector<uint8_t> audio(300, 0x11);
      std::vector<uint8_t> input(100, 0x22);
      for (uint32_t i = 0; i < per_iteration; ++i) {
        if (paced && i % 30 == 0) {
          // Counted from the start rather than from the previous burst, so a late wake-up does not
          // shift the later ones. Datagram 90 opens burst 3, due 50 ms after the start. Audio and
          // input go out once per burst as accompanying load; no counter includes them.
          const int64_t due = start + static_cast<int64_t>(i / 30) * 1'000'000'000 / 60;
          while (now_ns() < due) std::this_thread::sleep_for(std::chrono::microseconds(200));
          ::sendto(sunshine_audio.fd(), audio.data(), audio.size(), 0, reinterpret_cast<const sockaddr*>(&relay_audio),
                   sizeof relay_audio);
          ::sendto(client_input.fd(), input.data(), input.size(), 0, reinterpret_cast<const sockaddr*>(&viewer_input),
                   sizeof viewer_input);
        }
        // Taken anew for each datagram, so time spent sending the earlier ones of a burst is not
        // counted in its delay. The number fills bytes 0 to 3 and the stamp bytes 4 to 11, hence
        // the reader's minimum of 12 bytes.
        const int64_t stamp = now_ns();
        std::memcpy(datagram.data(), &i, sizeof i);
        std::memcpy(datagram.data() + 4, &stamp, sizeof stamp);
        ::sendto(sunshine_video.fd(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&relay_video),
                 sizeof relay_video);
      }
      sending = false;
    });
    std::vector<uint8_t> buffer(70000);
    // Zero means that no silence is being timed; each arriving datagram sets it back.
    int64_t quiet_since = 0;
    while (true) {
      pollfd p{client_video.fd(), POLLIN, 0};
      if (::poll(&p, 1, 20) == 1) {
        const ssize_t got = ::recv(client_video.fd(), buffer.data(), buffer.size(), 0);
        if (got >= 12) {
          int64_t stamp = 0;
          std::memcpy(&stamp, buffer.data() + 4, sizeof stamp);
          delays.push_back(now_ns() - stamp);
          ++received;
        }
        quiet_since = 0;
        continue;
      }
      // A gap between bursts is not the end: silence counts only after the sender has finished,
      // and then must last more than 300 ms, so that datagrams still in the tunnel are received.
      if (sending) continue;
      if (quiet_since == 0) quiet_since = now_ns();
      if (now_ns() - quiet_since > 300'000'000) break;  // nothing more is coming
    }
    sender.join();
    sent += per_iteration;
    // The 300 ms of closing silence is taken off, so that it does not lower the delivery rate.
    seconds += static_cast<double>(now_ns() - start - 300'000'000) / 1e9;
  }
  std::sort(delays.begin(), delays.end());
  // Delays of all iterations are pooled, and lost datagrams have none. With 5400 arrivals the
  // index is 5400 × 99 / 100 = 5346; it stays below the size for any non-empty list.
  const double p99 = delays.empty() ? 0 : static_cast<double>(delays[delays.size() * 99 / 100]) / 1e6;
  state.counters["datagrams_per_s"] = static_cast<double>(received) / std::max(seconds, 1e-9);
  // Loss comes from the totals, not from the numbers in the datagrams: 5400 sent and 5373 received
  // give 0.5 percent.
  state.counters["loss_pct"] = sent == 0 ? 0 : 100.0 * static_cast<double>(sent - received) / static_cast<double>(sent);
  state.counters["p99_delay_ms"] = p99;
}

void BM_TunnelVideoPaced20Mbit(benchmark::State& state) { run_datagrams(state, true); }
void BM_TunnelVideoUnpaced(benchmark::State& state) { run_datagrams(state, false); }

void BM_TunnelTcp48010(benchmark::State& state) {
  TunnelSession tunnel = open_tunnel();
  if (!tunnel.ok) {
    state.SkipWithError("tunnel did not start");
    return;
  }
  auto listener = TcpListener::bind(*SocketAddress::from_ip(kSunshineAddress, 48010));
  if (!listener.ok()) {
    state.SkipWithError("no listener");
    return;
  }
  constexpr size_t kBytes = 16 << 20;
  for (auto _ : state) {
    auto client = connect_tcp(*SocketAddress::from_ip("127.0.0.1", 48010), 2000);
    auto accepted = listener.value().accept(5000);
    if (!client.ok() || !accepted.ok()) {
      state.SkipWithError("no connection through the tunnel");
      // SkipWithError() does not leave a range-based benchmark loop by itself, so the return is
      // needed.
      return;
    }
    // Writing needs its own thread: 16 MiB is more than the socket buffers are expected to hold,
    // so a writer without a concurrent reader would block.
    std::thread writer([&] {
      std::vector<uint8_t> chunk(65536, 0x33);
      size_t left = kBytes;
      while (left > 0) {
        const size_t n = std::min(left, chunk.size());
        if (!send_all(client.value().fd(), ByteView(chunk.data(), n))) break;
        left -= n;
      }
    });
    std::vector<uint8_t> buffer(1 << 20);
    size_t got = 0;
    // A stalled stream makes recv() fail after ten seconds, which ends the loop with fewer bytes
    // than expected.
    set_receive_timeout(accepted.value().fd(), 10'000);
    while (got < kBytes) {
      const ssize_t n = ::recv(accepted.value().fd(), buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    writer.join();
    if (got < kBytes) {
      state.SkipWithError("the stream was cut");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytes));
}

// Real time is used because much of the work and waiting happens outside the benchmark's own
// thread, whose CPU time would not reflect it. The iteration count is fixed, since a paced pass
// alone takes about a second.
BENCHMARK(BM_TunnelVideoPaced20Mbit)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TunnelVideoUnpaced)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TunnelTcp48010)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace jx

BENCHMARK_MAIN();
