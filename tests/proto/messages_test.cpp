// Message bodies: golden bytes and sizes, every variant in both directions, trailing bytes.

#include "proto/messages.h"

#include <gtest/gtest.h>

#include <vector>

#include "wire_bytes.h"

namespace jx::messages_test {
namespace {

using testing::cat;
using testing::le64;
using testing::text;

// A control body starts with its variant index as four little-endian bytes. Ping is 3, and 1000 is
// 0x03E8, so E8 03 leads its eight-byte value. The optional capture area costs one tag byte: 0
// ends the body, 1 is followed by four numbers of four bytes each.
TEST(Golden, ControlPingAndCaptureArea) {
  EXPECT_EQ(control_to_bytes(Control{Control::Ping{1000}}), (Bytes{3, 0, 0, 0, 0xE8, 0x03, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(control_to_bytes(Control{Control::SetCaptureArea{}}), (Bytes{7, 0, 0, 0, 0}));
  EXPECT_EQ(control_to_bytes(Control{Control::SetCaptureArea{SecondaryArea{1, 2, 160, 120}}}),
            (Bytes{7, 0, 0, 0, 1, 1, 0, 0, 0, 2, 0, 0, 0, 160, 0, 0, 0, 120, 0, 0, 0}));
  EXPECT_EQ(control_to_bytes(Control{Control::RequestKeyFrame{}}), (Bytes{0, 0, 0, 0}));
  // Each permission takes one byte, in field order; the uneven pattern of values makes many field
  // swaps visible.
  EXPECT_EQ(control_to_bytes(Control{HostPermissions{true, false, true, false, false, true}}),
            (Bytes{13, 0, 0, 0, 1, 0, 1, 0, 0, 1}));
}

TEST(Golden, CursorFeedbackWithAndWithoutShape) {
  CursorFeedback feedback{5, 10, -3, 1920, 1080, true, 0b101, std::nullopt};
  Bytes plain = control_to_bytes(Control{feedback});
  // The terms are the variant index, the first number, four numbers of four bytes, the bool, the
  // flag byte and the tag of the absent shape, 31 bytes in all.
  ASSERT_EQ(plain.size(), 4u + 8 + 16 + 1 + 1 + 1);
  EXPECT_EQ(plain.back(), 0);
  EXPECT_EQ(plain[plain.size() - 2], 0b101);

  feedback.shape = CursorShape{32, 32, 3, 4, Bytes(32 * 32 * 4, 0x80)};
  Bytes shaped = control_to_bytes(Control{feedback});
  // The shape adds 16 bytes for its four numbers and the pixel length, then 32 * 32 * 4 = 4096
  // pixel bytes. The tag keeps its place at the end of the plain form and changes from 0 to 1.
  EXPECT_EQ(shaped.size(), plain.size() + 8 + 8 + 4096);
  EXPECT_EQ(shaped[plain.size() - 1], 1);  // tag of the shape
  auto decoded = parse_control(shaped);
  ASSERT_TRUE(decoded.ok()) << decoded.error().text;
  EXPECT_EQ(*decoded, Control{feedback});
}

TEST(Golden, SignalBodies) {
  EXPECT_EQ(hello_to_bytes(Hello{"1", "n", Platform::kWindows, "v"}),
            cat({text("1"), text("n"), Bytes{0, 0, 0, 0}, text("v")}));

  ConnectReq req{1, "123456789", "ab", Platform::kWindows, true, ""};
  Bytes connect = connect_req_to_bytes(req);
  // Texts carry an eight-byte length, so the sum is 8 + (8 + 9) + (8 + 2) + 4 + 1 + 8 = 48; the
  // last 8 is the length of the empty final text.
  EXPECT_EQ(connect.size(), 48u);
  EXPECT_EQ(connect, cat({le64(1), text("123456789"), text("ab"), Bytes{0, 0, 0, 0, 1}, le64(0)}));

  // An absent address is a single 0 byte. Once set, the tag becomes 1 and the text follows, while
  // the bytes before it stay the same.
  HelloAck ack{true, "", 9, std::nullopt};
  EXPECT_EQ(hello_ack_to_bytes(ack), cat({Bytes{1}, le64(0), le64(9), Bytes{0}}));
  ack.observed_addr = "1.2.3.4:5";
  EXPECT_EQ(hello_ack_to_bytes(ack), cat({Bytes{1}, le64(0), le64(9), Bytes{1}, text("1.2.3.4:5")}));

  Bytes back = answer_back_to_bytes(AnswerBack{1, true, "", "", Platform::kWindows, {}});
  // Stops the test before end() - 8 could point ahead of the buffer. Those last eight bytes are
  // the zero count of the empty candidate list.
  ASSERT_GE(back.size(), 8u);
  EXPECT_EQ(Bytes(back.end() - 8, back.end()), Bytes(8, 0));

  // The list is written as a count and then its entries in the given order: "b" stays ahead of
  // "a", so nothing is sorted.
  EXPECT_EQ(relay_probe_report_to_bytes(RelayProbeReport{2, {{"b", 7}, {"a", 1}}}),
            cat({le64(2), le64(2), text("b"), Bytes{7, 0, 0, 0}, text("a"), Bytes{1, 0, 0, 0}}));
  // The bare number has neither a variant index nor a length in front of it.
  EXPECT_EQ(relay_probe_to_bytes(0x0102030405060708ULL), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(string_msg_to_bytes("剪"), text("剪"));
  EXPECT_EQ(clipboard_msg_to_bytes(ClipboardMsg{"x"}), string_msg_to_bytes("x"));
}

TEST(Golden, InputEvents) {
  // Key is variant 1, and 0x10041 becomes 41 00 01 00, so the code keeps its bits above the low
  // 16. The final 1 is the bool.
  EXPECT_EQ(input_event_to_bytes(InputEvent{InputKind{InputKind::Key{0x10041, true}}}),
            (Bytes{1, 0, 0, 0, 0x41, 0, 1, 0, 1}));
  // The mouse action nests its own four-byte index after the coordinates: Wheel is 3 and Up,
  // below, is 2. Negative values are two's complement, so -2 is FE FF FF FF.
  EXPECT_EQ(input_event_to_bytes(InputEvent{InputKind{InputKind::Mouse{1, -1, MouseAction{MouseAction::Wheel{-2}}}}}),
            (Bytes{0, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(input_event_to_bytes(InputEvent{InputKind{InputKind::Mouse{0, 0, MouseAction{MouseAction::Up{MouseButton::kMiddle}}}}}),
            (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0}));
}

TEST(Hello, CapabilityMarkerIsIgnoredByTheDecoder) {
  Hello hello{"123456789", "desk", Platform::kWindows, "1.0.1-beta.15"};
  Bytes plain = hello_to_bytes(hello);
  Bytes marked = plain;
  // The marker goes after the last field, where the parser must tolerate extra bytes; the decoded
  // value equals the unmarked one.
  marked.insert(marked.end(), kRelayProbeMarker.begin(), kRelayProbeMarker.end());
  EXPECT_EQ(marked.size(), plain.size() + 20);
  EXPECT_EQ(marked[plain.size()], 0);
  auto decoded = parse_hello(marked);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, hello);
}

// Every variant of every enumeration encodes its index first and decodes back unchanged.
template <typename V>
void expect_variants_round_trip(const std::vector<V>& values, Bytes (*encode)(const V&), Result<V> (*parse)(ByteView)) {
  // A variant added without a value in the caller's list fails here. The list must also follow the
  // variant order, because each position is compared with the variant's index.
  ASSERT_EQ(values.size(), V::kCount);
  for (uint32_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(values[i].value.index(), i);
    Bytes body = encode(values[i]);
    ASSERT_GE(body.size(), 4u);
    // The index fits in the first byte because no tested type has 256 variants; the other three
    // index bytes are ORed together and must be zero.
    EXPECT_EQ(body[0], i);
    EXPECT_EQ(body[1] | body[2] | body[3], 0);
    auto decoded = parse(body);
    ASSERT_TRUE(decoded.ok()) << i << ": " << decoded.error().text;
    EXPECT_EQ(*decoded, values[i]) << "variant " << i;
  }
}

TEST(Variants, ControlRoundTrip) {
  Key32 key;
  // Consecutive byte values starting at 200 make a shifted or reversed key differ from the
  // original.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(200 + i);
  expect_variants_round_trip<Control>(
      {
          Control{Control::RequestKeyFrame{}},
          Control{Control::SetQuality{2}},
          Control{Control::EndSession{}},
          Control{Control::Ping{UINT64_MAX}},
          Control{Control::Pong{123}},
          Control{Control::Reserved5{9}},
          Control{Control::Reserved6{true}},
          Control{Control::SetCaptureArea{SecondaryArea{0, 0, 7680, 4320}}},
          Control{Control::SetQualityFps{1, 60}},
          Control{Control::VideoCustom{65535, 100000, 144}},
          Control{Control::HostDrawsCursor{}},
          Control{Control::Ready{}},
          Control{CursorFeedback{1, 2, 3, 4, 5, false, 7, CursorShape{1, 1, 0, 0, Bytes{1, 2, 3, 4}}}},
          Control{HostPermissions{true, true, true, true, true, true}},
          Control{Control::SetAdaptProfile{3}},
          Control{Control::ProofChallenge{key}},
          Control{Control::DeviceProof{key, Bytes(64, 0x11)}},
      },
      control_to_bytes, parse_control);
}

TEST(Variants, TerminalTunnelAndInputRoundTrip) {
  // Output includes 0xFF, which no valid UTF-8 contains, so terminal data has to travel as raw
  // bytes and not as checked text.
  expect_variants_round_trip<TerminalMsg>(
      {
          TerminalMsg{TerminalMsg::Open{120, 30}},
          TerminalMsg{TerminalMsg::Opened{false, "无法启动", ""}},
          TerminalMsg{TerminalMsg::Input{Bytes{'d', 'i', 'r', '\r'}}},
          TerminalMsg{TerminalMsg::Output{Bytes{0x1B, '[', 'm', 0xFF}}},
          TerminalMsg{TerminalMsg::Resize{200, 50}},
          TerminalMsg{TerminalMsg::Close{"exited"}},
      },
      terminal_msg_to_bytes, parse_terminal_msg);
  expect_variants_round_trip<TunnelMsg>(
      {
          TunnelMsg{TunnelMsg::Open{1, "127.0.0.1", 8080}},
          TunnelMsg{TunnelMsg::Opened{1, true, ""}},
          TunnelMsg{TunnelMsg::Data{1, Bytes(3000, 0x42)}},
          TunnelMsg{TunnelMsg::Close{1, "reset"}},
      },
      tunnel_msg_to_bytes, parse_tunnel_msg);
  // The helper above does not fit here: four of these events share the Mouse variant and differ
  // only in their nested action, so position and index could not agree. The wheel event also takes
  // both coordinates to their int32 limits.
  const std::vector<InputEvent> inputs = {
      InputEvent{InputKind{InputKind::Mouse{10, 20, MouseAction{MouseAction::Move{}}}}},
      InputEvent{InputKind{InputKind::Mouse{10, 20, MouseAction{MouseAction::Down{MouseButton::kLeft}}}}},
      InputEvent{InputKind{InputKind::Mouse{10, 20, MouseAction{MouseAction::Up{MouseButton::kRight}}}}},
      InputEvent{InputKind{InputKind::Mouse{INT32_MIN, INT32_MAX, MouseAction{MouseAction::Wheel{-120}}}}},
      InputEvent{InputKind{InputKind::Key{0xFFFFFFFF, false}}},
      InputEvent{InputKind{InputKind::Text{"你好 👋"}}},
  };
  for (const InputEvent& event : inputs) {
    auto decoded = parse_input_event(input_event_to_bytes(event));
    ASSERT_TRUE(decoded.ok()) << decoded.error().text;
    EXPECT_EQ(*decoded, event);
  }
}

TEST(Encoders, AllocateExactlyOnce) {
  Bytes video = video_frame_to_bytes(VideoFrame{1, 2, 3, 4, 5, 6, 7, Bytes(5000, 1), true});
  // Seven four-byte numbers, the eight-byte data length, 5000 data bytes and the bool make 5037.
  // Equal capacity then shows that the size was known before writing.
  EXPECT_EQ(video.size(), 7u * 4 + 8 + 5000 + 1);
  EXPECT_EQ(video.capacity(), video.size());
  // A non-empty candidate list makes the reserved size depend on the nested entries as well.
  Bytes back = answer_back_to_bytes(AnswerBack{1, true, "r", "p", Platform::kIOS, {{"a:1", CandidateKind::kKind1}}});
  EXPECT_EQ(back.capacity(), back.size());
}

TEST(PlatformNames, DisplayNames) {
  // The table follows the numeric order of Platform. If kPlatformCount grows past these seven
  // entries, expected[i] reads beyond the array, so a new platform needs its name added here.
  const char* expected[] = {"Windows", "macOS", "Linux", "Android", "iOS", "Web", "未知"};
  for (uint32_t i = 0; i < kPlatformCount; ++i) {
    EXPECT_EQ(platform_display_name(static_cast<Platform>(i)), expected[i]);
  }
}

}  // namespace
}  // namespace jx::messages_test
