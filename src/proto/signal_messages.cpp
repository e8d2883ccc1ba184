// Bodies exchanged with signal nodes and relays (kinds 1-19, 32, 34).

#include <array>

#include "proto/body_codec.h"
#include "proto/messages.h"

namespace jx {

// The last name doubles as the answer for unknown values, so a new platform's name must go before
// it and in enumerator order. More names than kPlatformCount would not compile.
std::string_view platform_display_name(Platform platform) {
  static constexpr std::array<std::string_view, kPlatformCount> kNames = {
      "Windows", "macOS", "Linux", "Android", "iOS", "Web", "未知"};
  // Unsigned, so one comparison covers every value out of range.
  auto index = static_cast<uint32_t>(platform);
  return index < kPlatformCount ? kNames[index] : kNames[kPlatformCount - 1];
}

// As in the session bodies, the argument order is the wire order and has to agree with the peer.
template <typename IO, Is<Hello> M>
void wire_fields(IO& io, M& m) {
  io(m.device_id, m.device_name, m.platform, m.version);
}
template <typename IO, Is<HelloAck> M>
void wire_fields(IO& io, M& m) {
  io(m.accepted, m.reason, m.ack_number, m.observed_addr);
}
template <typename IO, Is<Query> M>
void wire_fields(IO& io, M& m) {
  io(m.device_id);
}
template <typename IO, Is<QueryAck> M>
void wire_fields(IO& io, M& m) {
  io(m.device_id, m.online, m.peer_text, m.platform);
}
// ConnectReq and Incoming look alike but are not interchangeable: Incoming has `requester_id`
// where this has `target_id`, and puts `peer_note` before the password.
template <typename IO, Is<ConnectReq> M>
void wire_fields(IO& io, M& m) {
  io(m.session_id, m.target_id, m.requester_name, m.platform, m.request_flag, m.password);
}
template <typename IO, Is<Incoming> M>
void wire_fields(IO& io, M& m) {
  io(m.session_id, m.requester_id, m.requester_name, m.platform, m.request_flag, m.peer_note, m.password);
}
template <typename IO, Is<Answer> M>
void wire_fields(IO& io, M& m) {
  io(m.session_id, m.accepted, m.reason, m.via_signal);
}
// Has no codec line below, so it is not a body of its own; the same holds for RelayProbeTarget and
// RelayProbeResult.
template <typename IO, Is<AnswerCandidate> M>
void wire_fields(IO& io, M& m) {
  io(m.addr, m.kind);
}
template <typename IO, Is<AnswerBack> M>
void wire_fields(IO& io, M& m) {
  io(m.session_id, m.accepted, m.reason, m.peer_text, m.platform, m.candidates);
}
template <typename IO, Is<RelayRequest> M>
void wire_fields(IO& io, M& m) {
  io(m.session_id, m.target_id);
}
// Starts with the same two fields as RelayRequest and adds the relay address at the end.
template <typename IO, Is<PinnedRelayRequest> M>
void wire_fields(IO& io, M& m) {
  io(m.session_id, m.target_id, m.relay_addr);
}
// `session_id` and `relay_token` appear again in RelayAuthReq, so a grant supplies what that
// request has to present.
template <typename IO, Is<RelayGrant> M>
void wire_fields(IO& io, M& m) {
  io(m.session_id, m.granted, m.detail, m.relay_addr, m.relay_token, m.for_host);
}
// Numbers and texts are interleaved on the wire. Grouping them by type or sorting them by name
// would change the layout.
template <typename IO, Is<RelayUsage> M>
void wire_fields(IO& io, M& m) {
  io(m.number1, m.text1, m.text2, m.number2, m.number3);
}
template <typename IO, Is<RelayAuthReq> M>
void wire_fields(IO& io, M& m) {
  io(m.session_id, m.relay_token, m.viewer);
}
template <typename IO, Is<RelayAuthReply> M>
void wire_fields(IO& io, M& m) {
  io(m.ok, m.text, m.waiting);
}
template <typename IO, Is<DataPortQuery> M>
void wire_fields(IO& io, M& m) {
  io(m.query_text);
}
// Repeats `query_text` ahead of the candidates, so an answer can be matched to its query.
template <typename IO, Is<DataPortAck> M>
void wire_fields(IO& io, M& m) {
  io(m.query_text, m.candidates);
}
template <typename IO, Is<RelayProbeTarget> M>
void wire_fields(IO& io, M& m) {
  io(m.label, m.addr);
}
template <typename IO, Is<RelayProbeOffer> M>
void wire_fields(IO& io, M& m) {
  io(m.probe_session, m.relays);
}
// `label` is also in RelayProbeTarget, which ties a measured time to the offered relay without
// repeating its address.
template <typename IO, Is<RelayProbeResult> M>
void wire_fields(IO& io, M& m) {
  io(m.label, m.rtt_ms);
}
// `probe_session` links the report to its RelayProbeOffer.
template <typename IO, Is<RelayProbeReport> M>
void wire_fields(IO& io, M& m) {
  io(m.probe_session, m.results);
}

// Each body with a field list needs its line here; the nested parts are encoded through the
// messages that hold them.
JX_DEFINE_BODY_CODEC(Hello, hello)
JX_DEFINE_BODY_CODEC(HelloAck, hello_ack)
JX_DEFINE_BODY_CODEC(Query, query)
JX_DEFINE_BODY_CODEC(QueryAck, query_ack)
JX_DEFINE_BODY_CODEC(ConnectReq, connect_req)
JX_DEFINE_BODY_CODEC(Incoming, incoming)
JX_DEFINE_BODY_CODEC(Answer, answer)
JX_DEFINE_BODY_CODEC(AnswerBack, answer_back)
JX_DEFINE_BODY_CODEC(RelayRequest, relay_request)
JX_DEFINE_BODY_CODEC(PinnedRelayRequest, pinned_relay_request)
JX_DEFINE_BODY_CODEC(RelayGrant, relay_grant)
JX_DEFINE_BODY_CODEC(RelayUsage, relay_usage)
JX_DEFINE_BODY_CODEC(RelayAuthReq, relay_auth_req)
JX_DEFINE_BODY_CODEC(RelayAuthReply, relay_auth_reply)
JX_DEFINE_BODY_CODEC(DataPortQuery, data_port_query)
JX_DEFINE_BODY_CODEC(DataPortAck, data_port_ack)
JX_DEFINE_BODY_CODEC(RelayProbeOffer, relay_probe_offer)
JX_DEFINE_BODY_CODEC(RelayProbeReport, relay_probe_report)

Bytes relay_probe_to_bytes(uint64_t nonce) { return encode_wire(nonce); }
// The body is a bare 64-bit number without a struct, the counterpart of `relay_probe_to_bytes`.
Result<uint64_t> parse_relay_probe(ByteView body) { return decode_wire<uint64_t>(body); }

}  // namespace jx
