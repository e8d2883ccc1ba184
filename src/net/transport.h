#pragma once
// A framed, bidirectional message connection over one connected TCP socket.
//
// `open_transport` starts two threads: "jx-send" is the only writer of the socket and takes
// finished frames from a bounded queue of 8,192; "jx-recv" cuts frames out of the byte stream,
// opens sealed bodies with the session cipher and delivers (kind, body) on a bounded channel of
// 32 entries (and kInboundChannelBytes), pausing its reads while that channel is full. Both threads share the socket
// descriptor, which is closed only when both have ended; a user who ends the connection sets
// `closed` and shuts the socket down, which also frees a write stalled on a peer that stopped
// reading. Dropping the `Transport` and every `TransportSender` ends the connection the same way.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/result.h"
#include "crypto/seal.h"
#include "net/socket.h"
#include "proto/frame.h"

namespace jx {

// How a connection was reached.
enum class RouteTag : uint8_t {
  kLocal = 0,      // "局域网"
  kPublic = 1,     // "P2P"
  kTailscale = 2,  // "Tailscale"
  kRelay = 3,      // "中继"
  kSignal = 4,     // "—"
};
std::string_view route_tag_label(RouteTag tag);

inline constexpr size_t kOutgoingQueueFrames = 8192;
inline constexpr size_t kInboundChannelEntries = 32;
// Bytes of undelivered bodies at which "jx-recv" stops reading, as `inbound_frame_bytes` counts
// them. A single larger frame still passes an empty channel.
inline constexpr size_t kInboundChannelBytes = 16u << 20;
// Video frames (kind 22) waiting in the inbound channel at which "jx-recv" stops reading: each
// counts as this share of kInboundChannelBytes. A viewer that decodes slower than pictures
// arrive then holds back the socket after a few pictures instead of 32, so that the host's
// queue fills and its session loop captures less, rather than pictures piling up on the way.
inline constexpr size_t kMaxUndeliveredVideoFrames = 4;
// Bytes the kernel may hold not yet sent on a connection (TCP_NOTSENT_LOWAT). What the socket
// does not take waits in the outgoing queue, where queued_frames counts it: a peer that reads
// slowly shows as congestion within a few frames, not after megabytes of socket buffer.
inline constexpr int kNotSentLowWaterBytes = 128 * 1024;
// "jx-send" and "jx-recv" notice `closed` within this many milliseconds.
inline constexpr int kTransportPollMs = 200;
// How long "jx-send" keeps writing queued frames after the last handle was dropped.
inline constexpr int64_t kDrainTimeoutMs = 5000;
// A write batch grows by whole frames while it is shorter than this.
inline constexpr size_t kSendBatchBytes = 65536;
// "解密失败：" lines written per connection before further ones are only counted.
inline constexpr int kDecryptLogLinesPerConnection = 5;

inline constexpr std::string_view kConnectionClosed = "连接已关闭";
inline constexpr std::string_view kThreadStartFailed = "无法启动连接线程";

namespace detail {

struct SocketHolder;
struct TransportAccess;  // net/transport_access.h, for the sending operations

// State shared by every handle and both threads of one connection.
struct ConnectionState {
  std::atomic<bool> closed{false};
  std::atomic<uint64_t> sent_bytes{0};
  std::atomic<uint64_t> received_bytes{0};
  std::atomic<uint64_t> queued_frames{0};
  std::atomic<uint64_t> stream_frames{0};
  // Timed so that a bounded send can give up on it (send_message_within).
  std::timed_mutex send_lock;
  CipherSlot cipher;
  // Alive while either thread runs; users reach the descriptor only through it, so a shutdown
  // never touches a closed (or reused) descriptor number.
  std::weak_ptr<SocketHolder> socket;

  // Written frame buffers kept for reuse by the next sealed frames, so that a steady stream of
  // large frames does not fault fresh pages in for every frame.
  std::mutex spare_mutex;
  std::vector<Bytes> spare_frames;
  size_t spare_bytes = 0;  // the capacities of spare_frames together

  // Monotonic milliseconds on `clock` after which "jx-send" gives up flushing the queue of a
  // connection whose last handle is gone; 0 while a handle exists.
  std::atomic<int64_t> drain_deadline_ms{0};
  // Times the drain; set once when the connection opens.
  Clock* clock = nullptr;

  // Sets `closed`. "jx-send" notices within one poll interval (its writes wait in slices, so a
  // peer that stopped reading cannot hold it), writes what is already queued as far as the socket
  // takes it without waiting, then shuts the socket down. Any thread; never blocks.
  void close();
  // Sets `closed` and shuts the socket down at once if a thread still holds it.
  void shutdown_now();
  // A buffer of unspecified size and contents (a written frame kept for reuse), or an empty one.
  Bytes take_spare_frame();
  // Keeps a written buffer for reuse when it is of a useful size and few are kept.
  void recycle_frame(Bytes&& frame);
};

// Held by every user handle. When the last one goes, the outgoing queue disconnects and
// "jx-send" writes every queued frame (within kDrainTimeoutMs) before it ends the connection,
// so a message sent just before the handles are dropped (a refusal, a Bye) still arrives.
struct UserLink {
  explicit UserLink(std::shared_ptr<ConnectionState> s) : state(std::move(s)) {}
  ~UserLink();
  std::shared_ptr<ConnectionState> state;
};

}  // namespace detail

// The cloneable sending half of a connection. Copies share the outgoing queue, the send lock,
// the counters and the cipher slot. Thread-safe; see net/send.h for the sending operations.
class TransportSender {
 public:
  TransportSender() = default;

  // Counters and flags; a default-constructed (or released) handle reads as closed and empty.
  uint64_t queued_frames() const { return state_ ? state_->queued_frames.load() : 0; }
  uint64_t stream_frames() const { return state_ ? state_->stream_frames.load() : 0; }
  uint64_t sent_bytes() const { return state_ ? state_->sent_bytes.load() : 0; }
  uint64_t received_bytes() const { return state_ ? state_->received_bytes.load() : 0; }
  bool closed() const { return !state_ || state_->closed.load(); }
  // Ends the connection for every handle (sets `closed`; "jx-send" shuts the socket down).
  void close() const {
    if (state_) state_->close();
  }
  // The connection's cipher slot. Only on a valid handle.
  CipherSlot& cipher_slot() const { return state_->cipher; }
  bool valid() const { return state_ != nullptr; }

 private:
  friend struct detail::TransportAccess;

  mutable Sender<Bytes> outgoing_;  // Sender is internally synchronised
  std::shared_ptr<detail::ConnectionState> state_;
  std::shared_ptr<detail::UserLink> link_;
};

// One connection as its owner sees it. Move-only: one thread at a time takes from `inbound`.
class Transport {
 public:
  Transport() = default;
  Transport(Transport&&) noexcept = default;
  Transport& operator=(Transport&&) noexcept = default;

  // Messages delivered by "jx-recv", sealed bodies already opened. Disconnected once the
  // receive thread has ended.
  Receiver<Frame>& inbound() { return inbound_; }
  const TransportSender& sender() const { return sender_; }
  const std::string& peer_addr() const { return peer_addr_; }
  RouteTag route_tag() const { return route_tag_; }
  CipherSlot& cipher_slot() const { return sender_.cipher_slot(); }

  // True once the connection ended or this handle gave it up.
  bool closed() const { return closed_here_ || sender_.closed(); }
  // Gives the connection up: sets `closed` and `closed_here`; within one poll interval both
  // threads end, the socket is shut down and every sender waiting for queue space is released.
  void close() {
    closed_here_ = true;
    sender_.close();
  }

  uint64_t sent_bytes() const { return sender_.sent_bytes(); }
  uint64_t received_bytes() const { return sender_.received_bytes(); }

 private:
  friend struct detail::TransportAccess;

  TransportSender sender_;
  Receiver<Frame> inbound_;
  std::string peer_addr_ = "未知";
  RouteTag route_tag_ = RouteTag::kPublic;
  bool closed_here_ = false;
};

// Takes over a connected TCP stream: sets TCP_NODELAY (failure ignored), reads the peer
// address, and starts "jx-recv" then "jx-send" (background threads, base/thread.h). The drain after the last handle
// is timed on `clock`, which must outlive the connection's threads. Fails only when a thread
// cannot be started; the socket is closed then.
Result<Transport> open_transport(Socket socket, RouteTag route_tag, Clock& clock);

// A new sending handle on the same connection.
inline TransportSender clone_transport(const Transport& transport) { return transport.sender(); }

// What one delivered frame counts against kInboundChannelBytes: its body and its bookkeeping, and
// for a video frame at least its share of kMaxUndeliveredVideoFrames.
inline size_t inbound_frame_bytes(const Frame& frame) {
  const size_t bytes = frame.body.size() + sizeof(Frame);
  if (frame.kind != MessageKind::kVideo) return bytes;
  return std::max(bytes, kInboundChannelBytes / kMaxUndeliveredVideoFrames);
}

// One write of "jx-send": whole frames, the number of frames and of kind-33 frames in it.
struct SendBatch {
  Bytes bytes;
  uint64_t frames = 0;
  uint64_t stream_frames = 0;
};

// Starts a batch with `first` and, unless it is already kSendBatchBytes or longer, appends
// frames taken from `queue` without waiting while the batch is shorter than kSendBatchBytes.
SendBatch collect_send_batch(Bytes first, Receiver<Bytes>& queue);

}  // namespace jx
