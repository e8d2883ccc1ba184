#pragma once
// Message bodies of the peer protocol: the signal and relay bodies (kinds 1-19, 32, 34) and the
// session bodies (kinds 20-31). Each body has an encoder `*_to_bytes` that returns exactly the
// body bytes and a decoder `parse_*` that returns the value or the decoding error text of
// proto/wire.h. Decoders read the fields in order and ignore bytes after the last one.
//
// Enumerations with fields are a struct holding a std::variant whose alternatives are in wire
// order, so that `value.index()` is the variant index on the wire.
//
// Encoding never fails. All functions are pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/rect.h"
#include "base/result.h"

namespace jx {

// ---------------------------------------------------------------------------------------------
// Shared enumerations

// The device kind carried in Hello, QueryAck, ConnectReq, Incoming, AnswerBack, Auth and the LAN
// advert; an unsigned 32-bit index 0..6 on the wire. This system sends kWindows for itself.
enum class Platform : uint32_t {
  kWindows = 0,
  kMacOS = 1,
  kLinux = 2,
  kAndroid = 3,
  kIOS = 4,
  kWeb = 5,
  kUnknown = 6,
};
inline constexpr uint32_t kPlatformCount = 7;

// "Windows", "macOS", "Linux", "Android", "iOS", "Web", "未知".
std::string_view platform_display_name(Platform platform);

// Variant counts of the plain enumerations, for the decoder of proto/wire.h.
constexpr uint32_t wire_enum_count(Platform) { return kPlatformCount; }

// ---------------------------------------------------------------------------------------------
// Signal and relay bodies

// The 20 bytes a device taking part in relay probing appends after its Hello fields: one zero
// byte and "jxwp-relay-probe-v1".
inline constexpr std::string_view kRelayProbeMarker{"\0jxwp-relay-probe-v1", 20};

// Kind 1, device to signal node.
struct Hello {
  std::string device_id;
  std::string device_name;
  Platform platform = Platform::kWindows;
  std::string version;

  bool operator==(const Hello&) const = default;
};

// Kind 2, signal node to device.
struct HelloAck {
  bool accepted = false;
  std::string reason;  // refusal text; empty when accepted
  uint64_t ack_number = 0;
  std::optional<std::string> observed_addr;

  bool operator==(const HelloAck&) const = default;
};

// Kind 4, device to node: the device whose presence is asked.
struct Query {
  std::string device_id;

  bool operator==(const Query&) const = default;
};

// Kind 5, node to device.
struct QueryAck {
  std::string device_id;
  bool online = false;
  std::string peer_text;
  Platform platform = Platform::kWindows;

  bool operator==(const QueryAck&) const = default;
};

// Kind 6 "Connect", viewer to node.
struct ConnectReq {
  uint64_t session_id = 0;
  std::string target_id;
  std::string requester_name;
  Platform platform = Platform::kWindows;
  bool request_flag = true;
  std::string password;

  bool operator==(const ConnectReq&) const = default;
};

// Kind 7, node to host: a connect request for this device.
struct Incoming {
  uint64_t session_id = 0;
  std::string requester_id;
  std::string requester_name;
  Platform platform = Platform::kWindows;
  bool request_flag = false;
  std::optional<std::string> peer_note;
  std::string password;

  bool operator==(const Incoming&) const = default;
};

// Kind 8, host to node: the decision on an Incoming.
struct Answer {
  uint64_t session_id = 0;
  bool accepted = false;
  std::string reason;  // empty on acceptance
  bool via_signal = false;

  bool operator==(const Answer&) const = default;
};

// The kind of a direct-address candidate in AnswerBack; two values, not read by this system.
enum class CandidateKind : uint32_t {
  kKind0 = 0,
  kKind1 = 1,
};
inline constexpr uint32_t kCandidateKindCount = 2;
constexpr uint32_t wire_enum_count(CandidateKind) { return kCandidateKindCount; }

struct AnswerCandidate {
  std::string addr;  // host:port
  CandidateKind kind = CandidateKind::kKind0;

  bool operator==(const AnswerCandidate&) const = default;
};

// Kind 9, node to viewer: the host's answer.
struct AnswerBack {
  uint64_t session_id = 0;
  bool accepted = false;
  std::string reason;
  std::string peer_text;
  Platform platform = Platform::kWindows;
  std::vector<AnswerCandidate> candidates;

  bool operator==(const AnswerBack&) const = default;
};

// Kind 11, viewer to node: allocate a relay for the session.
struct RelayRequest {
  uint64_t session_id = 0;
  std::string target_id;

  bool operator==(const RelayRequest&) const = default;
};

// Sent under kind 32 (policy relay), kind 11 (retry the last relay) and kind 34 (resume).
struct PinnedRelayRequest {
  uint64_t session_id = 0;
  std::string target_id;
  std::string relay_addr;  // host:port

  bool operator==(const PinnedRelayRequest&) const = default;
};

// Kind 12, node to both ends.
struct RelayGrant {
  uint64_t session_id = 0;
  bool granted = false;
  std::string detail;  // refusal reason, or a resume token, or empty
  std::string relay_addr;
  std::string relay_token;
  bool for_host = false;

  bool operator==(const RelayGrant&) const = default;
};

// Kind 13. Never sent by this system and ignored on receipt; the fields keep their wire order.
struct RelayUsage {
  uint64_t number1 = 0;
  std::string text1;
  std::string text2;
  uint64_t number2 = 0;
  uint32_t number3 = 0;

  bool operator==(const RelayUsage&) const = default;
};

// Kind 14 "RelayAuth", device to relay: the first message on a relay connection.
struct RelayAuthReq {
  uint64_t session_id = 0;
  std::string relay_token;
  bool viewer = false;

  bool operator==(const RelayAuthReq&) const = default;
};

// Kind 14, relay to device.
struct RelayAuthReply {
  bool ok = false;
  std::string text;
  bool waiting = false;

  bool operator==(const RelayAuthReply&) const = default;
};

// Kind 15: the target's device ID (viewer) or any text to be echoed.
struct DataPortQuery {
  std::string query_text;

  bool operator==(const DataPortQuery&) const = default;
};

// Kind 16.
struct DataPortAck {
  std::string query_text;
  std::string candidates;  // host:port texts joined with ","

  bool operator==(const DataPortAck&) const = default;
};

struct RelayProbeTarget {
  std::string label;
  std::string addr;  // host:port

  bool operator==(const RelayProbeTarget&) const = default;
};

// Kind 17, node to device.
struct RelayProbeOffer {
  uint64_t probe_session = 0;
  std::vector<RelayProbeTarget> relays;

  bool operator==(const RelayProbeOffer&) const = default;
};

struct RelayProbeResult {
  std::string label;
  uint32_t rtt_ms = 1;

  bool operator==(const RelayProbeResult&) const = default;
};

// Kind 18, device to node.
struct RelayProbeReport {
  uint64_t probe_session = 0;
  std::vector<RelayProbeResult> results;

  bool operator==(const RelayProbeReport&) const = default;
};

// Kind 19 is one unsigned 64-bit value, nothing else (see relay_probe_to_bytes).

// ---------------------------------------------------------------------------------------------
// Session bodies

// Codec capability bits of Auth and the codec numbers of AuthAck.
inline constexpr uint8_t kCodecJpegTiles = 1;
inline constexpr uint8_t kCodecH264 = 2;

// Kind 20, viewer to host: the first message of the session handshake.
struct Auth {
  uint64_t session_id = 0;
  Key32 digest{};
  std::string device_name;
  Platform platform = Platform::kWindows;
  uint8_t codecs = kCodecJpegTiles | kCodecH264;

  bool operator==(const Auth&) const = default;
};

// Kind 21, host to viewer.
struct AuthAck {
  bool accepted = false;
  std::string reason;
  uint32_t screen_width = 0;
  uint32_t screen_height = 0;
  uint8_t codec = kCodecH264;

  bool operator==(const AuthAck&) const = default;
};

// Kind 22, host to viewer: one H.264 access unit or one JPEG tile.
struct VideoFrame {
  uint32_t seq = 0;
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frame_width = 0;
  uint32_t frame_height = 0;
  Bytes data;
  bool key = false;

  bool operator==(const VideoFrame&) const = default;
};

enum class MouseButton : uint32_t {
  kLeft = 0,
  kRight = 1,
  kMiddle = 2,
};
inline constexpr uint32_t kMouseButtonCount = 3;
constexpr uint32_t wire_enum_count(MouseButton) { return kMouseButtonCount; }

struct MouseAction {
  struct Move {
    bool operator==(const Move&) const = default;
  };
  struct Down {
    MouseButton button = MouseButton::kLeft;
    bool operator==(const Down&) const = default;
  };
  struct Up {
    MouseButton button = MouseButton::kLeft;
    bool operator==(const Up&) const = default;
  };
  struct Wheel {
    int32_t delta = 0;  // wheel notches
    bool operator==(const Wheel&) const = default;
  };
  using Value = std::variant<Move, Down, Up, Wheel>;
  static constexpr uint32_t kCount = 4;

  Value value;

  bool operator==(const MouseAction&) const = default;
};

// The first alternative of a variant with default member initialisers is defined outside its
// enclosing struct: inside it the alternative is not yet default-constructible, which would leave
// the std::variant without a default constructor.
struct InputMouse {
  int32_t x = 0;  // position in the picture's pixel space
  int32_t y = 0;
  MouseAction action;
  bool operator==(const InputMouse&) const = default;
};

struct InputKind {
  using Mouse = InputMouse;
  struct Key {
    uint32_t code = 0;  // Windows virtual-key code; the host uses the low 16 bits
    bool down = false;
    bool operator==(const Key&) const = default;
  };
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  using Value = std::variant<Mouse, Key, Text>;
  static constexpr uint32_t kCount = 3;

  Value value;

  bool operator==(const InputKind&) const = default;
};

// Kind 23, viewer to host.
struct InputEvent {
  InputKind kind;

  bool operator==(const InputEvent&) const = default;
};

// Kind 24, both directions.
struct ClipboardMsg {
  std::string text;

  bool operator==(const ClipboardMsg&) const = default;
};

// An area of the host screen in pixels, as `SetCaptureArea` carries it.
using SecondaryArea = PictureRect;

struct CursorShape {
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t hotspot_x = 0;
  uint16_t hotspot_y = 0;
  Bytes rgba;  // width * height * 4 bytes

  bool operator==(const CursorShape&) const = default;
};

struct CursorFeedback {
  uint64_t seq = 0;
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 1;
  int32_t height = 1;
  bool visible = false;
  uint8_t buttons = 0;  // bit 0 left, bit 1 middle, bit 2 right
  std::optional<CursorShape> shape;

  bool operator==(const CursorFeedback&) const = default;
};

// The rights a host grants one session, in wire order.
struct HostPermissions {
  bool input = false;
  bool clipboard = false;
  bool files = false;
  bool terminal = false;
  bool sunshine_stream = false;
  bool port_forward = false;

  bool operator==(const HostPermissions&) const = default;
};

// Kind 25. Variants 12 and 13 carry the top-level CursorFeedback and HostPermissions directly.
struct Control {
  struct RequestKeyFrame {
    bool operator==(const RequestKeyFrame&) const = default;
  };
  struct SetQuality {
    uint8_t quality = 0;
    bool operator==(const SetQuality&) const = default;
  };
  struct EndSession {
    bool operator==(const EndSession&) const = default;
  };
  struct Ping {
    uint64_t value = 0;  // viewer's monotonic milliseconds
    bool operator==(const Ping&) const = default;
  };
  struct Pong {
    uint64_t value = 0;  // the ping value echoed
    bool operator==(const Pong&) const = default;
  };
  struct Reserved5 {
    uint8_t value = 0;
    bool operator==(const Reserved5&) const = default;
  };
  struct Reserved6 {
    bool value = false;
    bool operator==(const Reserved6&) const = default;
  };
  struct SetCaptureArea {
    std::optional<SecondaryArea> area;  // absent: the whole screen
    bool operator==(const SetCaptureArea&) const = default;
  };
  struct SetQualityFps {
    uint8_t quality = 0;
    uint8_t fps = 0;
    bool operator==(const SetQualityFps&) const = default;
  };
  struct VideoCustom {
    uint16_t max_edge = 0;
    uint32_t bitrate_kbps = 0;
    uint8_t fps = 0;
    bool operator==(const VideoCustom&) const = default;
  };
  struct HostDrawsCursor {
    bool operator==(const HostDrawsCursor&) const = default;
  };
  struct Ready {
    bool operator==(const Ready&) const = default;
  };
  struct SetAdaptProfile {
    uint8_t profile = 0;
    bool operator==(const SetAdaptProfile&) const = default;
  };
  struct ProofChallenge {
    Key32 challenge{};
    bool operator==(const ProofChallenge&) const = default;
  };
  struct DeviceProof {
    Key32 public_key{};
    Bytes proof_signature;
    bool operator==(const DeviceProof&) const = default;
  };
  using Value = std::variant<RequestKeyFrame,   // 0
                             SetQuality,        // 1
                             EndSession,        // 2
                             Ping,              // 3
                             Pong,              // 4
                             Reserved5,         // 5
                             Reserved6,         // 6
                             SetCaptureArea,    // 7
                             SetQualityFps,     // 8
                             VideoCustom,       // 9
                             HostDrawsCursor,   // 10
                             Ready,             // 11
                             CursorFeedback,    // 12
                             HostPermissions,   // 13
                             SetAdaptProfile,   // 14
                             ProofChallenge,    // 15
                             DeviceProof>;      // 16
  static constexpr uint32_t kCount = 17;

  Value value;

  bool operator==(const Control&) const = default;
};

// Kind 27.
struct FileOffer {
  uint64_t file_id = 0;
  std::string file_name;
  uint64_t file_size = 0;

  bool operator==(const FileOffer&) const = default;
};

// Kind 28.
struct FileChunk {
  uint64_t file_id = 0;
  uint64_t offset = 0;
  Bytes data;

  bool operator==(const FileChunk&) const = default;
};

// Kind 28 as a view into the body it was read from, so that the data is not copied on the way
// to the file; valid while that body lives.
struct FileChunkView {
  uint64_t file_id = 0;
  uint64_t offset = 0;
  ByteView data;

  FileChunkView() = default;
  FileChunkView(uint64_t id, uint64_t at, ByteView bytes) : file_id(id), offset(at), data(bytes) {}
  explicit FileChunkView(const FileChunk& chunk) : file_id(chunk.file_id), offset(chunk.offset), data(chunk.data) {}
};

// Kind 29.
struct FileAck {
  uint64_t file_id = 0;
  uint64_t received = 0;
  bool ok = false;

  bool operator==(const FileAck&) const = default;
};

struct TerminalOpen {
  uint16_t cols = 0;
  uint16_t rows = 0;
  bool operator==(const TerminalOpen&) const = default;
};

// Kind 30.
struct TerminalMsg {
  using Open = TerminalOpen;
  struct Opened {
    bool ok = false;
    std::string error;  // empty on success
    std::string shell;  // empty on failure
    bool operator==(const Opened&) const = default;
  };
  struct Input {
    Bytes data;
    bool operator==(const Input&) const = default;
  };
  struct Output {
    Bytes data;
    bool operator==(const Output&) const = default;
  };
  struct Resize {
    uint16_t cols = 0;
    uint16_t rows = 0;
    bool operator==(const Resize&) const = default;
  };
  struct Close {
    std::string reason;
    bool operator==(const Close&) const = default;
  };
  using Value = std::variant<Open, Opened, Input, Output, Resize, Close>;
  static constexpr uint32_t kCount = 6;

  Value value;

  bool operator==(const TerminalMsg&) const = default;
};

struct TunnelOpen {
  uint32_t tunnel_id = 0;
  std::string target_host;
  uint16_t target_port = 0;
  bool operator==(const TunnelOpen&) const = default;
};

// Kind 31.
struct TunnelMsg {
  using Open = TunnelOpen;
  struct Opened {
    uint32_t tunnel_id = 0;
    bool ok = false;
    std::string text;
    bool operator==(const Opened&) const = default;
  };
  struct Data {
    uint32_t tunnel_id = 0;
    Bytes data;
    bool operator==(const Data&) const = default;
  };
  struct Close {
    uint32_t tunnel_id = 0;
    std::string text;
    bool operator==(const Close&) const = default;
  };
  using Value = std::variant<Open, Opened, Data, Close>;
  static constexpr uint32_t kCount = 4;

  Value value;

  bool operator==(const TunnelMsg&) const = default;
};

// Kind 33 is an opaque stream packet; it has no body type here.

// ---------------------------------------------------------------------------------------------
// Encoders: each returns exactly the body bytes, allocated once at their exact size.

Bytes hello_to_bytes(const Hello& msg);
Bytes hello_ack_to_bytes(const HelloAck& msg);
Bytes query_to_bytes(const Query& msg);
Bytes query_ack_to_bytes(const QueryAck& msg);
Bytes connect_req_to_bytes(const ConnectReq& msg);
Bytes incoming_to_bytes(const Incoming& msg);
Bytes answer_to_bytes(const Answer& msg);
Bytes answer_back_to_bytes(const AnswerBack& msg);
Bytes relay_request_to_bytes(const RelayRequest& msg);
Bytes pinned_relay_request_to_bytes(const PinnedRelayRequest& msg);
Bytes relay_grant_to_bytes(const RelayGrant& msg);
Bytes relay_usage_to_bytes(const RelayUsage& msg);
Bytes relay_auth_req_to_bytes(const RelayAuthReq& msg);
Bytes relay_auth_reply_to_bytes(const RelayAuthReply& msg);
Bytes data_port_query_to_bytes(const DataPortQuery& msg);
Bytes data_port_ack_to_bytes(const DataPortAck& msg);
Bytes relay_probe_offer_to_bytes(const RelayProbeOffer& msg);
Bytes relay_probe_report_to_bytes(const RelayProbeReport& msg);
// Kind 19: the 8 little-endian bytes of `nonce`.
Bytes relay_probe_to_bytes(uint64_t nonce);

Bytes auth_to_bytes(const Auth& msg);
Bytes auth_ack_to_bytes(const AuthAck& msg);
Bytes video_frame_to_bytes(const VideoFrame& msg);
Bytes input_event_to_bytes(const InputEvent& msg);
// A body made of one text (ClipboardMsg, Query, DataPortQuery).
Bytes string_msg_to_bytes(std::string_view text);
Bytes clipboard_msg_to_bytes(const ClipboardMsg& msg);
Bytes control_to_bytes(const Control& msg);
Bytes file_offer_to_bytes(const FileOffer& msg);
Bytes file_chunk_to_bytes(const FileChunk& msg);
Bytes file_ack_to_bytes(const FileAck& msg);
Bytes terminal_msg_to_bytes(const TerminalMsg& msg);
Bytes tunnel_msg_to_bytes(const TunnelMsg& msg);

// ---------------------------------------------------------------------------------------------
// Decoders: the value, or an Error (kind kInvalidInput) whose text is the decoding error text.

Result<Hello> parse_hello(ByteView body);
Result<HelloAck> parse_hello_ack(ByteView body);
Result<Query> parse_query(ByteView body);
Result<QueryAck> parse_query_ack(ByteView body);
Result<ConnectReq> parse_connect_req(ByteView body);
Result<Incoming> parse_incoming(ByteView body);
Result<Answer> parse_answer(ByteView body);
Result<AnswerBack> parse_answer_back(ByteView body);
Result<RelayRequest> parse_relay_request(ByteView body);
Result<PinnedRelayRequest> parse_pinned_relay_request(ByteView body);
Result<RelayGrant> parse_relay_grant(ByteView body);
Result<RelayUsage> parse_relay_usage(ByteView body);
Result<RelayAuthReq> parse_relay_auth_req(ByteView body);
Result<RelayAuthReply> parse_relay_auth_reply(ByteView body);
Result<DataPortQuery> parse_data_port_query(ByteView body);
Result<DataPortAck> parse_data_port_ack(ByteView body);
Result<RelayProbeOffer> parse_relay_probe_offer(ByteView body);
Result<RelayProbeReport> parse_relay_probe_report(ByteView body);
Result<uint64_t> parse_relay_probe(ByteView body);

Result<Auth> parse_auth(ByteView body);
Result<AuthAck> parse_auth_ack(ByteView body);
Result<VideoFrame> parse_video_frame(ByteView body);
Result<InputEvent> parse_input_event(ByteView body);
Result<std::string> parse_string_msg(ByteView body);
Result<ClipboardMsg> parse_clipboard_msg(ByteView body);
Result<Control> parse_control(ByteView body);
Result<FileOffer> parse_file_offer(ByteView body);
Result<FileChunk> parse_file_chunk(ByteView body);
// The same decoding (the same checks and errors) without copying the data out of `body`.
Result<FileChunkView> parse_file_chunk_view(ByteView body);
Result<FileAck> parse_file_ack(ByteView body);
Result<TerminalMsg> parse_terminal_msg(ByteView body);
Result<TunnelMsg> parse_tunnel_msg(ByteView body);

}  // namespace jx
