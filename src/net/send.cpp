#include "net/send.h"

#include <chrono>
#include <mutex>
#include <thread>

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
  // The body is copied once into place and sealed there; only the header, counter and tag
  // bytes are initialised beforehand.
  const size_t sealed_size = body.size() + kSealOverhead;
  Bytes frame = state.take_spare_frame();
  frame.reserve(kFrameHeaderSize + sealed_size);
  frame.resize(kFrameHeaderSize + 8);
  put_u32_be(frame.data(), static_cast<uint32_t>(sealed_size + 1));
  frame[4] = kind;
  frame.insert(frame.end(), body.begin(), body.end());
  frame.resize(kFrameHeaderSize + sealed_size);
  const uint8_t* plain = frame.data() + kFrameHeaderSize + 8;
  Status sealed = seal_frame_payload_to(*cipher, ByteView(plain, body.size()), frame.data() + kFrameHeaderSize);
  if (!sealed.ok()) {
    // The send counter is exhausted: end the connection rather than reuse a nonce.
    state.close();
    return std::move(sealed).error();
  }
  return frame;
}

Status send_body(const TransportSender& sender, uint8_t kind, ByteView body) {
  if (!sender.valid()) return closed_error();
  detail::ConnectionState& state = TransportAccess::state(sender);
  std::lock_guard send_lock(state.send_lock);
  Result<Bytes> frame = [&] {
    std::lock_guard cipher_lock(state.cipher.mutex);
    return build_outgoing_frame(state, kind, body);
  }();
  if (!frame.ok()) return std::move(frame).error();
  return queue_frame(sender, std::move(frame).value());
}

}  // namespace

Status queue_frame(const TransportSender& sender, Bytes frame) {
  if (!sender.valid()) return closed_error();
  detail::ConnectionState& state = TransportAccess::state(sender);
  // "jx-send" lowers `stream_frames` for every kind-33 frame it writes, however it was queued.
  const bool stream = frame.size() > 4 && frame[4] == static_cast<uint8_t>(MessageKind::kSunshineStream);
  state.queued_frames.fetch_add(1);
  if (stream) state.stream_frames.fetch_add(1);
  if (TransportAccess::outgoing(sender).send(std::move(frame)) != SendStatus::kOk) {
    state.queued_frames.fetch_sub(1);
    if (stream) state.stream_frames.fetch_sub(1);
    return closed_error();
  }
  return Ok{};
}

Bytes encode_plain_message(const WireMessage& message) {
  return build_frame(wire_message_kind(message), wire_message_body(message));
}

Status send_message(const TransportSender& sender, const WireMessage& message) {
  return send_body(sender, wire_message_kind(message), wire_message_body(message));
}

Status send_payload(const TransportSender& sender, uint8_t kind, ByteView body) {
  // Stream packets keep their own limits and never wait for queue space.
  if (kind == static_cast<uint8_t>(MessageKind::kSunshineStream)) return send_stream_packet(sender, body);
  return send_body(sender, kind, body);
}

Status send_stream_packet(const TransportSender& sender, ByteView packet) {
  if (!sender.valid()) return Error(kStreamQueueUnavailable, ErrorKind::kClosed);
  if (packet.size() > kMaxStreamPacketBytes) return Error(kStreamPacketTooLarge, ErrorKind::kInvalidInput);
  detail::ConnectionState& state = TransportAccess::state(sender);
  std::unique_lock send_lock(state.send_lock, std::try_to_lock);
  for (int tries = 1; !send_lock.owns_lock(); ++tries) {
    if (tries >= kStreamLockTries) return Error(kStreamBusy);
    std::this_thread::sleep_for(kStreamLockPause);
    send_lock.try_lock();
  }
  if (state.stream_frames.load() >= kMaxQueuedStreamFrames) return Error(kStreamQueueFull);
  std::lock_guard cipher_lock(state.cipher.mutex);
  JX_ASSIGN_OR_RETURN(Bytes frame,
                      build_outgoing_frame(state, static_cast<uint8_t>(MessageKind::kSunshineStream), packet));
  state.stream_frames.fetch_add(1);
  state.queued_frames.fetch_add(1);
  if (TransportAccess::outgoing(sender).try_send(std::move(frame)) != SendStatus::kOk) {
    state.stream_frames.fetch_sub(1);
    state.queued_frames.fetch_sub(1);
    return Error(kStreamQueueUnavailable);
  }
  return Ok{};
}

}  // namespace jx
