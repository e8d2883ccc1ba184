#pragma once
// Game-stream packets (kind 33) that arrive inside an encrypted session, and the per-session
// handle that starts and feeds the session's "jx-sunshine" tunnel worker (session/sunshine_tunnel).
//
// A stream packet is "JXS1", a packet kind (byte 4), a 32-bit id (bytes 5-8) and a big-endian
// 16-bit port (bytes 9-10), followed by the kind's payload; the transport seals it and delivers
// it unchanged. The receive thread of a session hands each kind-33 body to
// `route_incoming_sunshine_packet`, which accepts only well-formed packets and queues them for
// the worker.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/thread.h"
#include "net/transport.h"

namespace jx {

inline constexpr std::string_view kStreamPacketMagic = "JXS1";
inline constexpr size_t kStreamPacketHeaderBytes = 11;
inline constexpr size_t kStreamPacketMaxBytes = 65518;
inline constexpr size_t kStreamDatagramMaxBytes = kStreamPacketMaxBytes - kStreamPacketHeaderBytes;  // 65,507
inline constexpr size_t kStreamDataMaxBytes = 16384;

inline constexpr std::string_view kStreamSessionEnded = "会话已结束";
inline constexpr std::string_view kStreamNotStarted = "串流未启动";
inline constexpr std::string_view kStreamClosing = "串流关闭中";
inline constexpr std::string_view kStreamQueueFullOrClosed = "串流队列已满或连接已关闭";
inline constexpr std::string_view kStreamWorkerBusy = "串流正在处理数据，请稍后重试";

// Commands queued for one worker; a full queue drops datagrams and tears the tunnel down for
// anything else.
inline constexpr size_t kStreamCommandQueue = 32;
// How long a packet other than a datagram waits for room in a full queue before the tunnel is
// closed.
inline constexpr int kStreamPacketWaitMs = 250;

enum class StreamSide : uint8_t { kHost, kViewer };

// Packet kinds.
enum StreamPacketKind : uint8_t {
  kStreamHello = 1,
  kStreamHelloAnswer = 2,
  kStreamTcpOpen = 3,
  kStreamTcpData = 4,
  kStreamTcpClose = 5,
  kStreamTcpReset = 6,
  kStreamDatagram = 7,
};

// The fixed header of a stream packet.
struct StreamPacketHeader {
  uint8_t kind = 0;
  uint32_t id = 0;
  uint16_t port = 0;
};

// The header of a body that passes every rule of its packet kind, else nothing: 11 to 65,518
// bytes, "JXS1", kind 1..7; kind 3: non-zero id, port 47984, 47989 or 48010, exactly 11 bytes;
// kind 4: non-zero id, port 0, 12 to 16,395 bytes; kind 7: id 0, port 47998, 47999, 48000,
// 48002 or 48010; kinds 1, 2, 5, 6: non-zero id, port 0, exactly 11 bytes. Pure.
std::optional<StreamPacketHeader> check_stream_packet(ByteView body);

// Where the tunnel's local ends live. The viewer listens on `viewer_address` at Sunshine's ports;
// the host replays packets to Sunshine at `host_target`. Both are IPv4 literals on loopback; the
// product keeps 127.0.0.1 for both, an in-process test rig moves the viewer to 127.0.0.2 so that
// both sides and a fake Sunshine fit in one network namespace.
struct SunshineTunnelSettings {
  std::string viewer_address = "127.0.0.1";
  std::string host_target = "127.0.0.1";
  Clock* clock = &machine_clock();  // the worker's timers; the sessions hand in their own
};

// Sends one packet as one kind-33 message; returns at once with success or the sender's text.
using StreamSendFn = std::function<Status(ByteView packet)>;

// A viewer's request to open the tunnel: answered once on `reply` with success (the host
// confirmed and the local ports listen) or a message text. The reply channel closes without an
// answer when the worker ends first.
struct SunshineStartRequest {
  Sender<Status> reply;
};

// One entry of the worker's queue: a received packet, or a start request.
using SunshineStreamCommand = std::variant<Bytes, SunshineStartRequest>;

// The per-session state of the game stream. Copies share one state; the session engine builds
// one per session and side (the host only with the `sunshine_stream` right). When the last copy
// goes, the worker is told to end and is joined. Thread-safe.
class SunshineStreamHandle {
 public:
  // `closed` is the session's stop flag; `sender` is the session transport's sending half.
  SunshineStreamHandle(StopFlag closed, TransportSender sender, StreamSide side,
                       SunshineTunnelSettings settings = {});
  // As above with any packet sender (test rigs join two handles directly).
  SunshineStreamHandle(StopFlag closed, StreamSendFn sender, StreamSide side, SunshineTunnelSettings settings = {});

  StreamSide side() const { return state_->side; }
  bool host() const { return state_->side == StreamSide::kHost; }
  bool closed() const { return state_->closed->load(); }
  // True once a worker of this handle served a hello (host) or an accepted answer (viewer).
  bool authorized_once() const { return state_->authorized_once->load(); }
  // True while a worker is recorded and its thread has not returned.
  bool worker_running() const;

 private:
  friend Status push_sunshine_packet(const SunshineStreamHandle& handle, SunshineStreamCommand command,
                                     bool allow_start);

  struct Worker {
    Sender<SunshineStreamCommand> queue;
    std::shared_ptr<std::atomic<bool>> closing;
    std::shared_ptr<std::atomic<bool>> finished;
    std::shared_ptr<int> wake_fd;  // eventfd the worker polls; written after each queued command
    JoinHandle thread;
    ~Worker();
    Worker() = default;
    Worker(Worker&&) = default;
  };
  struct State {
    StopFlag closed;
    StreamSendFn sender;
    StreamSide side = StreamSide::kViewer;
    SunshineTunnelSettings settings;
    std::shared_ptr<std::atomic<bool>> authorized_once = std::make_shared<std::atomic<bool>>(false);
    mutable std::mutex worker_mutex;
    std::optional<Worker> worker;
  };
  std::shared_ptr<State> state_;
};

// Lays out one packet and hands it to `sender`; returns the sender's result.
Status build_sunshine_packet(const StreamSendFn& sender, uint8_t kind, uint32_t id, uint16_t port,
                             ByteView payload = {});
// The packet bytes alone.
Bytes encode_sunshine_packet(uint8_t kind, uint32_t id, uint16_t port, ByteView payload = {});

// Validates one received kind-33 body and, when it is acceptable, queues it for the stream
// worker. A worker may be started by a hello on the host, and by any valid packet on a host
// whose session was authorised once (a worker that closed on a full queue comes back without a
// new hello). Anything else, and any failure to queue, is dropped without a reply. Never fails
// its caller; never blocks.
void route_incoming_sunshine_packet(const SunshineStreamHandle& handle, Bytes body);

// Queues one command for the session's "jx-sunshine" worker, starting the worker first when
// `allow_start` and none runs. Start requests and datagrams never wait for room; other packets
// wait up to 250 ms. Errors: "会话已结束", "串流未启动",
// "串流关闭中", "串流队列已满或连接已关闭", "串流正在处理数据，请稍后重试" (a start request
// meeting a full queue), or the system's text when the thread cannot start. A datagram meeting
// a full queue is dropped and the call succeeds.
Status push_sunshine_packet(const SunshineStreamHandle& handle, SunshineStreamCommand command, bool allow_start);

}  // namespace jx
