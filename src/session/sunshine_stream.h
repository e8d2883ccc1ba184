#pragma once
// Game-stream packets (kind 33) that arrive inside an encrypted session.
//
// A stream packet is "JXS1", a packet kind (byte 4), a 32-bit id (bytes 5-8) and a big-endian
// 16-bit port (bytes 9-10), followed by the kind's payload; the transport seals it and delivers
// it unchanged. The receive thread of a session hands each kind-33 body to
// `route_incoming_sunshine_packet`, which accepts only well-formed packets and passes them on to
// the session's stream worker. No worker consumes packets yet, so an accepted packet is dropped
// with "串流队列已满或连接已关闭".

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/channel.h"
#include "base/result.h"
#include "base/thread.h"
#include "net/transport.h"

namespace jx {

inline constexpr std::string_view kStreamPacketMagic = "JXS1";
inline constexpr size_t kStreamPacketHeaderBytes = 11;
inline constexpr size_t kStreamPacketMaxBytes = 65518;

inline constexpr std::string_view kStreamQueueFullOrClosed = "串流队列已满或连接已关闭";
inline constexpr std::string_view kStreamWorkerBusy = "串流正在处理数据，请稍后重试";

enum class StreamSide : uint8_t { kHost, kViewer };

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

// The per-session state of the stream that carries a game stream. Copies share one state; the
// session's receive thread builds it (the host only with the `sunshine_stream` right). When the
// last copy goes, the worker's queue closes. Thread-safe.
class SunshineStreamHandle {
 public:
  // `closed` is the session's stop flag; `sender` is the session transport's sending half for
  // the packets sent back.
  SunshineStreamHandle(StopFlag closed, TransportSender sender, StreamSide side);

  StreamSide side() const { return state_->side; }
  bool closed() const { return state_->closed->load(); }

 private:
  friend Status push_sunshine_packet(const SunshineStreamHandle& handle, Bytes packet, bool may_start);

  struct Worker {
    Sender<Bytes> queue;
    JoinHandle thread;
  };
  struct State {
    StopFlag closed;
    TransportSender sender;
    StreamSide side;
    std::mutex worker_mutex;
    std::optional<Worker> worker;
  };
  std::shared_ptr<State> state_;
};

// Validates one received kind-33 body and, when it is acceptable, queues it for the stream
// worker (which only a host may start, and only for packet kind 1). Anything else, and any
// failure to queue, is dropped without a reply. Never fails its caller; never blocks.
void route_incoming_sunshine_packet(const SunshineStreamHandle& handle, Bytes body);

// Queues one packet for the session's "jx-sunshine" worker. Fails with
// "串流队列已满或连接已关闭" when the session is closed or no worker takes packets.
Status push_sunshine_packet(const SunshineStreamHandle& handle, Bytes packet, bool may_start);

}  // namespace jx
