// The first byte picks a body decoder; the rest is the body. A body that decodes must re-encode
// to exactly the bytes the decoder consumed (the front of the body) and decode again to an equal
// value.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "proto/messages.h"

namespace {

// T is deduced from both function pointers, so a decoder paired with another message's encoder
// does not compile. The encoder must have exactly the form Bytes(const T&).
template <typename T>
void check(jx::ByteView body, jx::Result<T> (*parse)(jx::ByteView), jx::Bytes (*encode)(const T&)) {
  auto decoded = parse(body);
  if (!decoded.ok()) {
    // Refusing the body is a valid outcome, but the error must carry a text.
    if (decoded.error().text.empty()) std::abort();
    return;
  }
  jx::Bytes again = encode(*decoded);
  // This comes before the loop because it keeps body[i] in range. A shorter result is accepted: if
  // 9 of 12 bytes were consumed, the last 3 are never compared.
  if (again.size() > body.size()) std::abort();
  for (size_t i = 0; i < again.size(); ++i) {
    if (again[i] != body[i]) std::abort();
  }
  // The second decode sees only the re-encoded bytes, so a decoder whose result depended on the
  // ignored tail would fail here.
  auto round = parse(again);
  if (!round.ok() || !(*round == *decoded)) std::abort();
}

// The copy-free reader of kind 28 agrees with the copying one, and its data lies in the body.
void check_chunk_view(jx::ByteView body) {
  auto view = jx::parse_file_chunk_view(body);
  auto copy = jx::parse_file_chunk(body);
  // Both readers must accept or both refuse. After this, testing one result is enough before
  // either is dereferenced.
  if (view.ok() != copy.ok()) std::abort();
  if (!view.ok()) return;
  if (view->file_id != copy->file_id || view->offset != copy->offset) std::abort();
  // The form with four iterators also compares the lengths, so a view cut short does not pass.
  if (!std::equal(view->data.begin(), view->data.end(), copy->data.begin(), copy->data.end())) std::abort();
  // An empty view may point anywhere, so only a non-empty one is tested. Its end may equal the
  // body's end: in a 20-byte body, 4 data bytes may start at offset 16 at the latest.
  if (!view->data.empty() && (view->data.data() < body.data() || view->data.data() + view->data.size() > body.data() + body.size())) {
    std::abort();
  }
}

// This and the next function give check the const-reference signature it deduces T from.
jx::Bytes encode_probe(const uint64_t& nonce) { return jx::relay_probe_to_bytes(nonce); }
jx::Bytes encode_string(const std::string& text) { return jx::string_msg_to_bytes(text); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is no selector, and size - 1 would wrap around.
  if (size == 0) return 0;
  jx::ByteView body(data + 1, size - 1);
  using namespace jx;
  // The remainder maps every byte value to a case: 31, 63 and 95 all reach case 31. Renumbering
  // the cases changes which decoder a saved input exercises.
  switch (data[0] % 32) {
    case 0: check(body, parse_hello, hello_to_bytes); break;
    case 1: check(body, parse_hello_ack, hello_ack_to_bytes); break;
    case 2: check(body, parse_query, query_to_bytes); break;
    case 3: check(body, parse_query_ack, query_ack_to_bytes); break;
    case 4: check(body, parse_connect_req, connect_req_to_bytes); break;
    case 5: check(body, parse_incoming, incoming_to_bytes); break;
    case 6: check(body, parse_answer, answer_to_bytes); break;
    case 7: check(body, parse_answer_back, answer_back_to_bytes); break;
    case 8: check(body, parse_relay_request, relay_request_to_bytes); break;
    case 9: check(body, parse_pinned_relay_request, pinned_relay_request_to_bytes); break;
    case 10: check(body, parse_relay_grant, relay_grant_to_bytes); break;
    case 11: check(body, parse_relay_usage, relay_usage_to_bytes); break;
    case 12: check(body, parse_relay_auth_req, relay_auth_req_to_bytes); break;
    case 13: check(body, parse_relay_auth_reply, relay_auth_reply_to_bytes); break;
    case 14: check(body, parse_data_port_query, data_port_query_to_bytes); break;
    case 15: check(body, parse_data_port_ack, data_port_ack_to_bytes); break;
    case 16: check(body, parse_relay_probe_offer, relay_probe_offer_to_bytes); break;
    case 17: check(body, parse_relay_probe_report, relay_probe_report_to_bytes); break;
    case 18: check(body, parse_relay_probe, encode_probe); break;
    case 19: check(body, parse_auth, auth_to_bytes); break;
    case 20: check(body, parse_auth_ack, auth_ack_to_bytes); break;
    case 21: check(body, parse_video_frame, video_frame_to_bytes); break;
    case 22: check(body, parse_input_event, input_event_to_bytes); break;
    case 23: check(body, parse_clipboard_msg, clipboard_msg_to_bytes); break;
    case 24: check(body, parse_control, control_to_bytes); break;
    case 25: check(body, parse_file_offer, file_offer_to_bytes); break;
    case 26: check(body, parse_file_chunk, file_chunk_to_bytes); break;
    case 27: check(body, parse_file_ack, file_ack_to_bytes); break;
    case 28: check(body, parse_terminal_msg, terminal_msg_to_bytes); break;
    case 29: check(body, parse_tunnel_msg, tunnel_msg_to_bytes); break;
    case 30: check(body, parse_string_msg, encode_string); break;
    // Takes the same kind of body as case 26, but compares two readers instead of encoding again.
    case 31: check_chunk_view(body); break;
    default: break;
  }
  return 0;
}
