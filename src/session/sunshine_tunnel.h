#pragma once
// The game-stream tunnel worker, thread "jx-sunshine": one per session and side, started by
// `push_sunshine_packet` (session/sunshine_stream.h).
//
// On the viewer it listens on the tunnel's loopback address at Sunshine's TCP and UDP ports and
// wraps every accepted connection, byte and datagram in one stream packet; on the host it
// replays the packets to the local Sunshine and wraps the answers the same way. The worker alone
// owns every socket, buffer and map; all sockets are non-blocking and the worker waits in
// poll() on them and on its wake-up descriptor. Time is read from the settings' clock.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/channel.h"
#include "session/sunshine_stream.h"

namespace jx {

inline constexpr std::array<uint16_t, 3> kSunshineTcpPorts = {47984, 47989, 48010};
inline constexpr std::array<uint16_t, 5> kSunshineUdpPorts = {47998, 47999, 48000, 48002, 48010};

inline constexpr std::string_view kStreamStarting = "串流启动中";
inline constexpr std::string_view kStreamNotAuthorized = "对端未确认 Sunshine 串流授权（旧版本或未授权）";
inline constexpr std::string_view kStreamTcpBindFailed = "TCP {}:{} 绑定失败：{}";
inline constexpr std::string_view kStreamUdpBindFailed = "UDP {}:{} 绑定失败：{}";

inline constexpr size_t kSunshineMaxConnections = 32;
inline constexpr size_t kSunshineConnectionBuffer = 131072;
inline constexpr int64_t kSunshineIdleLimitMs = 120'000;
inline constexpr int64_t kSunshineHelloLimitMs = 3'000;
inline constexpr int kSunshineConnectTimeoutMs = 150;
inline constexpr size_t kSunshineDatagramsPerPass = 32;
// How long a data packet that does not fit its connection's buffer waits for the local socket
// to take bytes (the worker takes no other command meanwhile) before the connection is reset.
inline constexpr int64_t kSunshineDataHoldMs = 200;

// What the worker gets from its handle.
struct SunshineWorkerSetup {
  bool host = false;
  StreamSendFn sender;
  StopFlag session_closed;
  std::shared_ptr<std::atomic<bool>> closing;
  // Shared with the handle: set when a hello exchange succeeds; a host worker started after it
  // begins authorised.
  std::shared_ptr<std::atomic<bool>> authorized_once;
  SunshineTunnelSettings settings;
  int wake_fd = -1;  // eventfd written after each queued command; owned by the handle
};

// Body of "jx-sunshine": serves commands and polls the local sockets until the closing flag or
// the session closed flag is set or the queue has no senders left; then closes every socket. A
// pending start's reply channel closes without an answer.
void sunshine_stream_thread_main(SunshineWorkerSetup setup, Receiver<SunshineStreamCommand> queue);

// The next id after `counter`, skipping 0 after wrap-around.
inline uint32_t next_sunshine_id(uint32_t& counter) {
  ++counter;
  if (counter == 0) counter = 1;
  return counter;
}

}  // namespace jx
