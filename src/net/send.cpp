#include "net/send.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "net/transport_access.h"
#include "proto/frame.h"

namespace jx {
namespace {

using detail::TransportAccess;

// Tries for the send lock of send_stream_packet: 75 tries 200 µs apart, about 15 ms.
constexpr int kStreamLockTries = 75;
constexpr auto kStreamLockPause = std::chrono::microseconds(200);

Error closed_error() { return Error(kConnectionClosed, ErrorKind::kClosed); }

// Builds the frame for `body` under `kind`, sealed when the kind is in the sealed set and a
// cipher is installed. The caller holds the send lock and the cipher slot's lock.
Result<Bytes> build_outgoing_frame(detail::ConnectionState& state, uint8_t kind, ByteView body) {
  const bool stream = kind == static_cast<uint8_t>(MessageKind::kSunshineStream);
  std::optional<SessionCipher>& cipher = state.cipher.cipher;
  if (stream && !cipher) return Error(kStreamNeedsCipher);
  if (!is_sealed_kind(kind) || !cipher) {
    if (body.size() > kMaxFrameBody) return Error(kMessageTooLarge, ErrorKind::kInvalidInput);
    return build_frame(kind, body);
  }
  if (body.size() > kMaxFrameBody - kSealOverhead) return Error(kMessageTooLarge, ErrorKind::kInvalidInput);
  // The body is sealed straight from the caller's bytes into the frame; a reused buffer of the
  // same size needs no initialisation at all.
  const size_t sealed_size = body.size() + kSealOverhead;
  Bytes frame = state.take_spare_frame();
  frame.resize(kFrameHeaderSize + sealed_size);
  put_u32_be(frame.data(), static_cast<uint32_t>(sealed_size + 1));
  frame[4] = kind;
  Status sealed = seal_frame_payload_to(*cipher, body, frame.data() + kFrameHeaderSize);
  if (!sealed.ok()) {
    // The send counter is exhausted: end the connection rather than reuse a nonce.
    state.close();
    return std::move(sealed).error();
  }
  return frame;
}

// Slices of the bounded wait: the lock is waited for, and queue space looked for, this long at a
// time before the deadline is read again, so that a test clock can move the bound.
constexpr int64_t kBoundedLockSliceMs = 5;
constexpr int64_t kBoundedRoomPollMs = 1;

// Whether a send waits for the send lock and for queue space, or fails at once.
enum class Waiting { kWait, kNoWait };

// True when the outgoing queue has room for one more frame. Exact for a caller holding the send
// lock: the sends of this file queue only under that lock, and "jx-send" only takes frames out.
bool queue_has_room(const TransportSender& sender) {
  Sender<Bytes>& outgoing = TransportAccess::outgoing(sender);
  return outgoing.queued() < kOutgoingQueueFrames || outgoing.is_closed();
}

// Queues `frame`, keeping the frame counters. With kNoWait a full queue fails with
// "发送队列已满"; a closed one fails with "连接已关闭" either way (the counters are restored).
Status push_frame(const TransportSender& sender, Bytes frame, Waiting waiting) {
  detail::ConnectionState& state = TransportAccess::state(sender);
  // "jx-send" lowers `stream_frames` for every kind-33 frame it writes, however it was queued.
  const bool stream = frame.size() > 4 && frame[4] == static_cast<uint8_t>(MessageKind::kSunshineStream);
  state.queued_frames.fetch_add(1);
  if (stream) state.stream_frames.fetch_add(1);
  Sender<Bytes>& outgoing = TransportAccess::outgoing(sender);
  const SendStatus status =
      waiting == Waiting::kWait ? outgoing.send(std::move(frame)) : outgoing.try_send(std::move(frame));
  if (status == SendStatus::kOk) return Ok{};
  state.queued_frames.fetch_sub(1);
  if (stream) state.stream_frames.fetch_sub(1);
  return status == SendStatus::kFull ? Error(kSendQueueFull) : closed_error();
}

Status send_body(const TransportSender& sender, uint8_t kind, ByteView body, Waiting waiting) {
  if (!sender.valid()) return closed_error();
  detail::ConnectionState& state = TransportAccess::state(sender);
  std::unique_lock send_lock(state.send_lock, std::defer_lock);
  if (waiting == Waiting::kWait) {
    send_lock.lock();
  } else if (!send_lock.try_lock() || !queue_has_room(sender)) {
    // Refused before sealing, so no seal counter is used up.
    return Error(kSendQueueFull);
  }
  Result<Bytes> frame = [&] {
    std::lock_guard cipher_lock(state.cipher.mutex);
    return build_outgoing_frame(state, kind, body);
  }();
  if (!frame.ok()) return std::move(frame).error();
  return push_frame(sender, std::move(frame).value(), waiting);
}

// Takes the send lock and waits for queue room until `deadline_ms` on `clock`, then seals and
// queues `body` under `kind`. Never waits past the deadline by more than the clock's rounding.
Status send_body_until(const TransportSender& sender, uint8_t kind, ByteView body, Clock& clock, int64_t deadline_ms) {
  if (!sender.valid()) return closed_error();
  detail::ConnectionState& state = TransportAccess::state(sender);
  auto left_ms = [&] { return deadline_ms - clock.monotonic_ms(); };
  std::unique_lock send_lock(state.send_lock, std::defer_lock);
  while (!send_lock.try_lock_for(std::chrono::milliseconds(std::clamp<int64_t>(left_ms(), 0, kBoundedLockSliceMs)))) {
    if (left_ms() <= 0) return Error(kSendQueueFull);
  }
  // Holding the send lock, nobody else adds to the queue; "jx-send" only takes frames out.
  while (!queue_has_room(sender)) {
    const int64_t left = left_ms();
    if (left <= 0) return Error(kSendQueueFull);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, kBoundedRoomPollMs)));
  }
  Result<Bytes> frame = [&] {
    std::lock_guard cipher_lock(state.cipher.mutex);
    return build_outgoing_frame(state, kind, body);
  }();
  if (!frame.ok()) return std::move(frame).error();
  return push_frame(sender, std::move(frame).value(), Waiting::kNoWait);
}

// send_stream_packet with `lock_tries` tries for the send lock, 200 µs apart.
Status send_stream_packet_with(const TransportSender& sender, ByteView packet, int lock_tries) {
  if (!sender.valid()) return Error(kStreamQueueUnavailable, ErrorKind::kClosed);
  if (packet.size() > kMaxStreamPacketBytes) return Error(kStreamPacketTooLarge, ErrorKind::kInvalidInput);
  detail::ConnectionState& state = TransportAccess::state(sender);
  std::unique_lock send_lock(state.send_lock, std::try_to_lock);
  for (int tries = 1; !send_lock.owns_lock(); ++tries) {
    if (tries >= lock_tries) return Error(kStreamBusy);
    std::this_thread::sleep_for(kStreamLockPause);
    send_lock.try_lock();
  }
  if (state.stream_frames.load() >= kMaxQueuedStreamFrames) return Error(kStreamQueueFull);
  // Checked before sealing, so a packet refused for queue space uses up no seal counter.
  if (!queue_has_room(sender)) return Error(kStreamQueueUnavailable);
  std::lock_guard cipher_lock(state.cipher.mutex);
  JX_ASSIGN_OR_RETURN(Bytes frame,
                      build_outgoing_frame(state, static_cast<uint8_t>(MessageKind::kSunshineStream), packet));
  if (!push_frame(sender, std::move(frame), Waiting::kNoWait).ok()) return Error(kStreamQueueUnavailable);
  return Ok{};
}

}  // namespace

Status queue_frame(const TransportSender& sender, Bytes frame) {
  if (!sender.valid()) return closed_error();
  return push_frame(sender, std::move(frame), Waiting::kWait);
}

Bytes encode_plain_message(const WireMessage& message) {
  return build_frame(wire_message_kind(message), wire_message_body(message));
}

Status send_message(const TransportSender& sender, const WireMessage& message) {
  return send_body(sender, wire_message_kind(message), wire_message_body(message), Waiting::kWait);
}

Status send_payload(const TransportSender& sender, uint8_t kind, ByteView body) {
  // Stream packets keep their own limits and never wait for queue space.
  if (kind == static_cast<uint8_t>(MessageKind::kSunshineStream)) return send_stream_packet(sender, body);
  return send_body(sender, kind, body, Waiting::kWait);
}

Status try_send_message(const TransportSender& sender, const WireMessage& message) {
  return send_body(sender, wire_message_kind(message), wire_message_body(message), Waiting::kNoWait);
}

Status try_send_payload(const TransportSender& sender, uint8_t kind, ByteView body) {
  if (kind == static_cast<uint8_t>(MessageKind::kSunshineStream)) return send_stream_packet_with(sender, body, 1);
  return send_body(sender, kind, body, Waiting::kNoWait);
}

Status send_message_within(const TransportSender& sender, const WireMessage& message, Clock& clock, int wait_ms) {
  const int64_t deadline_ms = clock.monotonic_ms() + std::max(0, wait_ms);
  return send_body_until(sender, wire_message_kind(message), wire_message_body(message), clock, deadline_ms);
}

Status send_stream_packet(const TransportSender& sender, ByteView packet) {
  return send_stream_packet_with(sender, packet, kStreamLockTries);
}

}  // namespace jx
