/*
 * Derives the two parts of an outgoing message: a kind byte from a table and a body from a
 * serializer. Both depend on the variant's active alternative, the table by its index and the
 * visitor by its type, so a change to the list of alternatives must be matched in both.
 */
#include "net/wire_message.h"

#include <array>

namespace jx {
namespace {

// Entry i is the kind of alternative i, so the order must follow the variant's. The size comes
// from the variant: an extra entry fails to build, but a missing one at the end silently becomes
// 0. Indexes 9 and 11 both give 11, and 15 and 16 both give 14, so a kind alone does not identify
// the alternative.
constexpr std::array<uint8_t, std::variant_size_v<WireMessage::Value>> kKindOfIndex = {
    1,  2,  3,  4,  5,  6,  7,  8,  9,  11, 32, 11, 34, 12, 13, 14, 14,
    15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31,
};

// Merges the lambdas into one callable. The using-declaration puts their call operators in one
// overload set; plain inheritance would leave the call ambiguous.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

uint8_t wire_message_kind(const WireMessage& message) { return kKindOfIndex[message.value.index()]; }

Bytes wire_message_body(const WireMessage& message) {
  // There is no catch-all lambda, so a new alternative needs its own here. Three alternatives
  // share the pinned relay serializer and differ only in kind: 32, 11 or 34.
  return std::visit(
      Overloaded{
          [](const Hello& m) { return hello_to_bytes(m); },
          [](const HelloAck& m) { return hello_ack_to_bytes(m); },
          [](const WireMessage::Heartbeat&) { return Bytes{}; },
          [](const Query& m) { return query_to_bytes(m); },
          [](const QueryAck& m) { return query_ack_to_bytes(m); },
          [](const ConnectReq& m) { return connect_req_to_bytes(m); },
          [](const Incoming& m) { return incoming_to_bytes(m); },
          [](const Answer& m) { return answer_to_bytes(m); },
          [](const AnswerBack& m) { return answer_back_to_bytes(m); },
          [](const RelayRequest& m) { return relay_request_to_bytes(m); },
          [](const PinnedRelayRequest& m) { return pinned_relay_request_to_bytes(m); },
          [](const WireMessage::RelayRequestPinned& m) { return pinned_relay_request_to_bytes(m.request); },
          [](const WireMessage::ResumeRelayRequest& m) { return pinned_relay_request_to_bytes(m.request); },
          [](const RelayGrant& m) { return relay_grant_to_bytes(m); },
          [](const RelayUsage& m) { return relay_usage_to_bytes(m); },
          [](const RelayAuthReq& m) { return relay_auth_req_to_bytes(m); },
          [](const RelayAuthReply& m) { return relay_auth_reply_to_bytes(m); },
          [](const DataPortQuery& m) { return data_port_query_to_bytes(m); },
          [](const DataPortAck& m) { return data_port_ack_to_bytes(m); },
          [](const RelayProbeOffer& m) { return relay_probe_offer_to_bytes(m); },
          [](const RelayProbeReport& m) { return relay_probe_report_to_bytes(m); },
          [](const WireMessage::RelayProbe& m) { return relay_probe_to_bytes(m.nonce); },
          [](const Auth& m) { return auth_to_bytes(m); },
          [](const AuthAck& m) { return auth_ack_to_bytes(m); },
          [](const VideoFrame& m) { return video_frame_to_bytes(m); },
          [](const InputEvent& m) { return input_event_to_bytes(m); },
          [](const ClipboardMsg& m) { return clipboard_msg_to_bytes(m); },
          [](const Control& m) { return control_to_bytes(m); },
          [](const WireMessage::Bye&) { return Bytes{}; },
          [](const FileOffer& m) { return file_offer_to_bytes(m); },
          [](const FileChunk& m) { return file_chunk_to_bytes(m); },
          [](const FileAck& m) { return file_ack_to_bytes(m); },
          [](const TerminalMsg& m) { return terminal_msg_to_bytes(m); },
          [](const TunnelMsg& m) { return tunnel_msg_to_bytes(m); },
      },
      message.value);
}

}  // namespace jx
