#pragma once
// Frames of the peer protocol and the socket-free cutter that takes them out of a byte stream.
//
// A frame is a 4-byte big-endian length (body length + 1), one kind byte and the body. Every
// connection (signal node, relay, another instance) carries these frames; the body is a message
// in the compact encoding of proto/wire.h, or a sealed body once a session cipher exists.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/bytes.h"

namespace jx {

// The 34 message kinds. The value is the kind byte of the frame.
enum class MessageKind : uint8_t {
  kHello = 1,
  kHelloAck = 2,
  kHeartbeat = 3,
  kQuery = 4,
  kQueryAck = 5,
  kConnect = 6,
  kIncoming = 7,
  kAnswer = 8,
  kAnswerBack = 9,
  kCandidates = 10,  // reserved: never sent, ignored on receipt
  kRelayRequest = 11,
  kRelayGrant = 12,
  kRelayUsage = 13,
  kRelayAuth = 14,
  kDataPortQuery = 15,
  kDataPortAck = 16,
  kRelayProbeOffer = 17,
  kRelayProbeReport = 18,
  kRelayProbe = 19,
  kAuth = 20,
  kAuthAck = 21,
  kVideo = 22,
  kInput = 23,
  kClipboard = 24,
  kControl = 25,
  kBye = 26,
  kFileOffer = 27,
  kFileChunk = 28,
  kFileAck = 29,
  kTerminal = 30,
  kTunnel = 31,
  kPinnedRelayRequest = 32,
  kSunshineStream = 33,
  kResumeRelayRequest = 34,
};

inline constexpr uint8_t kMinMessageKind = 1;
inline constexpr uint8_t kMaxMessageKind = 34;

// Bytes before the body: the length and the kind.
inline constexpr size_t kFrameHeaderSize = 5;
// Largest length field a receiver accepts (body + kind byte).
inline constexpr uint32_t kMaxFrameLength = 0x1000000;
// Largest length field a receiver accepts for a kind-33 stream frame.
inline constexpr uint32_t kMaxStreamFrameLength = 65543;

// Kinds sealed once a session cipher is installed, as a mask indexed by kind:
// 22-25, 27-31 and 33.
inline constexpr uint64_t kSealedKindMask = 0x2FBC00000ULL;

constexpr bool is_sealed_kind(uint8_t kind) { return kind < 64 && ((kSealedKindMask >> kind) & 1U) != 0; }
constexpr bool is_sealed_kind(MessageKind kind) { return is_sealed_kind(static_cast<uint8_t>(kind)); }

// True for the kind bytes 1..34.
constexpr bool is_valid_kind(uint8_t kind) { return kind >= kMinMessageKind && kind <= kMaxMessageKind; }

// The display name log lines print for a kind ("Hello" ... "ResumeRelayRequest"); empty outside
// 1..34.
std::string_view wire_kind_name(uint8_t kind);
inline std::string_view wire_kind_name(MessageKind kind) { return wire_kind_name(static_cast<uint8_t>(kind)); }

// The whole frame for one body, built in one allocation of exactly body + 5 bytes. No length
// check: the receiver enforces the limits.
Bytes build_frame(uint8_t kind, ByteView body);
inline Bytes build_frame(MessageKind kind, ByteView body) { return build_frame(static_cast<uint8_t>(kind), body); }

// One frame cut out of a stream: its kind (always 1..34) and its body as received.
struct Frame {
  MessageKind kind = MessageKind::kHeartbeat;
  Bytes body;

  bool operator==(const Frame&) const = default;
};

// Cuts frames out of a byte stream without touching a socket. The reader feeds whatever it read
// and then takes frames until the cutter asks for more bytes. A broken stream (length 0 or over
// 16,777,216, a kind-33 frame of length 65,544 or more as soon as its header is in, or a complete
// frame of kind 0 or over 34) gives the close verdict; it is final and silent: the caller closes
// the connection and logs nothing. Not thread-safe; one receive thread owns it.
class FrameCutter {
 public:
  enum class Step {
    kFrame,     // a frame was written to `out`
    kNeedMore,  // no complete frame buffered; feed more bytes
    kClose,     // the stream is broken; close the connection
  };

  // Appends bytes read from the stream. Ignored once the cutter has closed.
  void feed(ByteView bytes);

  // Takes the next complete frame into `out` (kFrame), or says why there is none. `out` is left
  // untouched unless a frame is returned.
  Step next(Frame& out);

  bool closed() const { return closed_; }
  // Bytes fed but not yet returned as frames.
  size_t buffered() const { return buffer_.size() - start_; }

 private:
  Bytes buffer_;
  size_t start_ = 0;  // offset of the first unconsumed byte in buffer_
  bool closed_ = false;
};

}  // namespace jx
