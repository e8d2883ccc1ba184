// Every one of the 34 kinds goes through build_frame and the frame cutter and its body decodes
// back to the value that was encoded.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "proto/frame.h"
#include "proto/messages.h"

namespace jx::all_kinds_test {
namespace {

struct KindCase {
  MessageKind kind;
  Bytes body;
  // Decodes the body and compares it with the value it was made from; empty for kinds without a
  // body type (3, 10, 26, 33).
  std::function<bool(ByteView)> decodes_back;
};

// T is deduced from the value, the encoder and the parser alike, so pairing functions of two
// message types does not compile.
template <typename T>
KindCase body_case(MessageKind kind, const T& value, Bytes (*encode)(const T&), Result<T> (*parse)(ByteView)) {
  // The lambda copies `value`, since the parameter refers to a temporary in all_kinds() that is
  // gone when the test runs the check. A failed parse gives false before the result is
  // dereferenced.
  return {kind, encode(value), [value, parse](ByteView body) {
            auto decoded = parse(body);
            return decoded.ok() && *decoded == value;
          }};
}

// Consecutive bytes, so key_of(1) is 1, 2, 3 and so on; neighbours differ, and a shifted or
// swapped byte changes the key. The cast wraps past 255.
Key32 key_of(uint8_t seed) {
  Key32 key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + i);
  return key;
}

std::vector<KindCase> all_kinds() {
  using K = MessageKind;
  // Order matters: the test requires kind i + 1 at index i, so a case belongs at the position its
  // number gives.
  std::vector<KindCase> cases;
  cases.push_back(body_case(K::kHello, Hello{"123456789", "书房电脑", Platform::kWindows, "1.0.1-beta.15"},
                            hello_to_bytes, parse_hello));
  cases.push_back(body_case(K::kHelloAck, HelloAck{true, "", 42, std::string("203.0.113.9:50123")},
                            hello_ack_to_bytes, parse_hello_ack));
  // With an empty body the frame is just the 5 bytes that framing adds, and the empty function
  // makes the test skip decoding.
  cases.push_back({K::kHeartbeat, {}, {}});
  cases.push_back(body_case(K::kQuery, Query{"987654321"}, query_to_bytes, parse_query));
  cases.push_back(body_case(K::kQueryAck, QueryAck{"987654321", true, "note", Platform::kLinux},
                            query_ack_to_bytes, parse_query_ack));
  cases.push_back(body_case(K::kConnect,
                            ConnectReq{0x1122334455667788ULL, "987654321", "我", Platform::kWindows, true, "密码"},
                            connect_req_to_bytes, parse_connect_req));
  cases.push_back(body_case(K::kIncoming,
                            Incoming{7, "123123123", "客厅", Platform::kWeb, false, std::string("note"), "pw"},
                            incoming_to_bytes, parse_incoming));
  cases.push_back(body_case(K::kAnswer, Answer{7, false, "密码不正确", false}, answer_to_bytes, parse_answer));
  cases.push_back(body_case(
      K::kAnswerBack,
      AnswerBack{7, true, "", "peer", Platform::kMacOS,
                 {{"192.168.1.5:21118", CandidateKind::kKind0}, {"[fd7a:115c:a1e0::5]:21118", CandidateKind::kKind1}}},
      answer_back_to_bytes, parse_answer_back));
  cases.push_back({K::kCandidates, Bytes{1, 2, 3}, {}});
  cases.push_back(body_case(K::kRelayRequest, RelayRequest{9, "123456789"}, relay_request_to_bytes,
                            parse_relay_request));
  cases.push_back(body_case(K::kRelayGrant, RelayGrant{9, true, "", "relay.example:21117", "tok", true},
                            relay_grant_to_bytes, parse_relay_grant));
  cases.push_back(body_case(K::kRelayUsage, RelayUsage{1, "a", "b", 2, 3}, relay_usage_to_bytes,
                            parse_relay_usage));
  cases.push_back(body_case(K::kRelayAuth, RelayAuthReq{9, "tok", true}, relay_auth_req_to_bytes,
                            parse_relay_auth_req));
  cases.push_back(body_case(K::kDataPortQuery, DataPortQuery{"123456789"}, data_port_query_to_bytes,
                            parse_data_port_query));
  cases.push_back(body_case(K::kDataPortAck, DataPortAck{"123456789", "192.168.1.5:21118,10.0.0.2:21118"},
                            data_port_ack_to_bytes, parse_data_port_ack));
  cases.push_back(body_case(K::kRelayProbeOffer,
                            RelayProbeOffer{5, {{"东京", "r1.example:21117"}, {"上海", "r2.example:21117"}}},
                            relay_probe_offer_to_bytes, parse_relay_probe_offer));
  cases.push_back(body_case(K::kRelayProbeReport, RelayProbeReport{5, {{"东京", 38}, {"上海", 1}}},
                            relay_probe_report_to_bytes, parse_relay_probe_report));
  // The same number stands in the encoder call and in the check, so change both together. Its
  // eight bytes all differ, so a misplaced one shows.
  cases.push_back({K::kRelayProbe, relay_probe_to_bytes(0xDEADBEEFCAFEF00DULL), [](ByteView body) {
                     auto v = parse_relay_probe(body);
                     return v.ok() && *v == 0xDEADBEEFCAFEF00DULL;
                   }});
  cases.push_back(body_case(K::kAuth, Auth{77, key_of(1), "viewer", Platform::kWindows, 3}, auth_to_bytes,
                            parse_auth));
  cases.push_back(body_case(K::kAuthAck, AuthAck{true, "", 1920, 1080, 2}, auth_ack_to_bytes, parse_auth_ack));
  cases.push_back(body_case(K::kVideo, VideoFrame{1, 0, 0, 64, 32, 1920, 1080, Bytes{0xFF, 0xD8, 1, 2}, true},
                            video_frame_to_bytes, parse_video_frame));
  // One body carries three nested choices: mouse event, button down, right button. The -5 shows
  // that a negative number keeps its sign.
  cases.push_back(body_case(
      K::kInput, InputEvent{InputKind{InputKind::Mouse{-5, 700, MouseAction{MouseAction::Down{MouseButton::kRight}}}}},
      input_event_to_bytes, parse_input_event));
  cases.push_back(body_case(K::kClipboard, ClipboardMsg{"剪贴板 text\n"}, clipboard_msg_to_bytes,
                            parse_clipboard_msg));
  cases.push_back(body_case(K::kControl, Control{Control::VideoCustom{1280, 4000, 30}}, control_to_bytes,
                            parse_control));
  cases.push_back({K::kBye, {}, {}});
  cases.push_back(body_case(K::kFileOffer, FileOffer{3, "报告.pdf", 1 << 20}, file_offer_to_bytes,
                            parse_file_offer));
  // 1000 bytes at offset 65536 end at 66536, the number that the kFileAck case carries.
  cases.push_back(body_case(K::kFileChunk, FileChunk{3, 65536, Bytes(1000, 0xAB)}, file_chunk_to_bytes,
                            parse_file_chunk));
  cases.push_back(body_case(K::kFileAck, FileAck{3, 66536, true}, file_ack_to_bytes, parse_file_ack));
  cases.push_back(body_case(K::kTerminal, TerminalMsg{TerminalMsg::Opened{true, "", "cmd.exe"}},
                            terminal_msg_to_bytes, parse_terminal_msg));
  cases.push_back(body_case(K::kTunnel, TunnelMsg{TunnelMsg::Data{4, Bytes{1, 2, 3}}}, tunnel_msg_to_bytes,
                            parse_tunnel_msg));
  cases.push_back(body_case(K::kPinnedRelayRequest, PinnedRelayRequest{9, "123456789", "relay.example:21117"},
                            pinned_relay_request_to_bytes, parse_pinned_relay_request));
  // Four bytes of text and seven more make an 11-byte body, compared only as raw bytes.
  Bytes packet = to_bytes("JXS1");
  packet.insert(packet.end(), {1, 0, 0, 0, 7, 0, 0});
  cases.push_back({K::kSunshineStream, packet, {}});
  // Same value and codec as kPinnedRelayRequest, so the bodies are identical and only the kind
  // tells the two frames apart.
  cases.push_back(body_case(K::kResumeRelayRequest, PinnedRelayRequest{9, "123456789", "relay.example:21117"},
                            pinned_relay_request_to_bytes, parse_pinned_relay_request));
  return cases;
}

// Feeds `stream` in pieces of the given sizes (cycled) and collects every frame.
std::vector<Frame> cut(const Bytes& stream, const std::vector<size_t>& piece_sizes) {
  // One cutter takes the whole stream, so a frame split between pieces depends on what it keeps
  // from one feed() to the next.
  FrameCutter cutter;
  std::vector<Frame> frames;
  size_t pos = 0;
  // `i` only picks the piece size and `pos` ends the loop, so the list must be non-empty and hold
  // a size above zero.
  for (size_t i = 0; pos < stream.size(); ++i) {
    size_t n = std::min(piece_sizes[i % piece_sizes.size()], stream.size() - pos);
    cutter.feed(ByteView(stream).subspan(pos, n));
    pos += n;
    Frame frame;
    // A piece can finish several frames or none, so next() is called until it returns something
    // other than kFrame.
    FrameCutter::Step step;
    while ((step = cutter.next(frame)) == FrameCutter::Step::kFrame) frames.push_back(frame);
    // Any step but kFrame ends the loop above; it has to be kNeedMore, after the last piece too.
    EXPECT_EQ(step, FrameCutter::Step::kNeedMore);
  }
  return frames;
}

TEST(AllKinds, FramedCutAndDecodedBack) {
  std::vector<KindCase> cases = all_kinds();
  ASSERT_EQ(cases.size(), 34u);
  Bytes stream;
  for (size_t i = 0; i < cases.size(); ++i) {
    // Index 0 holds kind 1 and index 33 holds kind 34; together with the count this rules out gaps
    // and duplicates.
    ASSERT_EQ(static_cast<size_t>(cases[i].kind), i + 1) << "one case per kind, in order";
    Bytes frame = build_frame(cases[i].kind, cases[i].body);
    // Framing adds 5 bytes whatever the body: the three candidate bytes become a frame of 8.
    ASSERT_EQ(frame.size(), cases[i].body.size() + 5);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }

  // Single bytes split every frame at every possible place. The uneven sizes add up to 90 a round,
  // so cuts fall at changing places within frames. The last entry delivers all 34 frames in a
  // single feed().
  const std::vector<std::vector<size_t>> feeds = {{1}, {2, 7, 1, 13, 64, 3}, {4096}, {stream.size()}};
  for (const auto& pieces : feeds) {
    std::vector<Frame> frames = cut(stream, pieces);
    ASSERT_EQ(frames.size(), cases.size()) << "pieces of " << pieces[0];
    for (size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(frames[i].kind, cases[i].kind);
      EXPECT_EQ(frames[i].body, cases[i].body) << wire_kind_name(cases[i].kind);
      // An empty std::function tests as false, and calling it would throw; for those kinds the
      // byte comparison above is the whole check.
      if (cases[i].decodes_back) {
        EXPECT_TRUE(cases[i].decodes_back(frames[i].body)) << wire_kind_name(cases[i].kind);
      }
    }
  }
  EXPECT_TRUE(all_kinds()[2].body.empty());   // Heartbeat
  EXPECT_TRUE(all_kinds()[25].body.empty());  // Bye
}

}  // namespace
}  // namespace jx::all_kinds_test
