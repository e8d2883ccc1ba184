#pragma once
// The sending operations of a connection. None waits for bytes to reach the peer; each either
// queues one whole frame for "jx-send" or fails and leaves nothing queued. The blocking forms
// wait for the send lock and for queue space; the try_ forms wait for neither.
//
// Bodies of the sealed kinds are sealed when a session cipher is installed. Sealing and queuing
// happen under the connection's send lock, so frames enter the queue in seal-counter order.
// Lock order: send lock, then the cipher slot's lock.

#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/result.h"
#include "net/transport.h"
#include "net/wire_message.h"

namespace jx {

// A try_ send that found the outgoing queue full or the send lock held by another sender, or a
// bounded send that found either still so when its wait ran out.
inline constexpr std::string_view kSendQueueFull = "发送队列已满";
inline constexpr std::string_view kStreamNeedsCipher = "串流需要已加密认证的会话";
inline constexpr std::string_view kStreamQueueFull = "串流发送队列已满";
inline constexpr std::string_view kStreamBusy = "串流发送繁忙";
inline constexpr std::string_view kStreamQueueUnavailable = "串流发送队列不可用";
// A body the peer would refuse (its frame over the receiver's length limit): refused here rather
// than letting the peer drop the whole connection.
inline constexpr std::string_view kMessageTooLarge = "消息过大，无法发送";
inline constexpr std::string_view kStreamPacketTooLarge = "串流数据包过大";

// Kind-33 frames queued or being written at which further stream packets are refused.
inline constexpr uint64_t kMaxQueuedStreamFrames = 64;
// Largest stream packet: a sealed kind-33 frame must stay within the receiver's limit.
inline constexpr size_t kMaxStreamPacketBytes = kMaxStreamFrameLength - 1 - kSealOverhead;  // 65,518
// Largest body of any frame (the length field counts the kind byte too).
inline constexpr size_t kMaxFrameBody = kMaxFrameLength - 1;  // 16,777,215
// How long send_message_within waits by default for the send lock and for queue space together.
inline constexpr int kBoundedSendWaitMs = 200;

// Queues one finished frame, waiting while 8,192 frames are queued. Fails with "连接已关闭" once
// the send thread has ended (the counters are restored). Blocks while the queue is full.
Status queue_frame(const TransportSender& sender, Bytes frame);

// The message framed under its kind, never sealed.
Bytes encode_plain_message(const WireMessage& message);

// Sends one typed message, sealed when its kind is in the sealed set and a cipher is installed.
// Errors: "连接已关闭", "消息过大，无法发送", or the cipher's counter limit (which also ends
// the connection). Blocks while the outgoing queue is full.
Status send_message(const TransportSender& sender, const WireMessage& message);

// As send_message for a body the caller encoded, under `kind`. Kind 33 is handed to
// send_stream_packet.
Status send_payload(const TransportSender& sender, uint8_t kind, ByteView body);

// As send_message, but never waits: fails at once with "发送队列已满" when the outgoing queue
// is full or another thread holds the send lock (which may itself be waiting for queue space).
// A send that fails that way seals nothing, so it consumes no seal counter. For callers that
// must not block (the connection manager's poll under the application lock).
Status try_send_message(const TransportSender& sender, const WireMessage& message);

// As send_payload, but never waits (see try_send_message). Kind 33 keeps the stream packet's
// rules and texts, except that a busy send lock fails at once with "串流发送繁忙".
Status try_send_payload(const TransportSender& sender, uint8_t kind, ByteView body);

// As send_message, but waits at most `wait_ms` milliseconds on `clock`
// for the send lock and then for room in the outgoing queue, both within the one bound; fails
// with "发送队列已满" when either is still missing then. Ok means the frame was queued. Like the
// try_ forms it checks for room before sealing, so a send that gives up consumes no seal
// counter. For messages that should reach a busy connection but whose sender must not stall:
// the end of a session ("Bye", the terminal's close) sent from the connection manager's poll.
Status send_message_within(const TransportSender& sender, const WireMessage& message, Clock& clock,
                           int wait_ms = kBoundedSendWaitMs);

// Sends one game-stream packet as a sealed kind-33 frame. Never waits for queue space and
// gives up on the send lock after about 15 ms. Errors: "串流发送繁忙", "串流发送队列已满",
// "串流需要已加密认证的会话", "串流发送队列不可用", "串流数据包过大". A packet refused for
// queue space consumes no seal counter.
Status send_stream_packet(const TransportSender& sender, ByteView packet);

// The stream sender handed to the game-streaming integration: holds its own sending handle.
class StreamSender {
 public:
  explicit StreamSender(TransportSender sender) : sender_(std::move(sender)) {}
  Status operator()(ByteView packet) const { return send_stream_packet(sender_, packet); }
  // Sends once, then releases the handle.
  Status send_once(ByteView packet) && {
    Status result = send_stream_packet(sender_, packet);
    sender_ = TransportSender();
    return result;
  }

 private:
  TransportSender sender_;
};

}  // namespace jx
