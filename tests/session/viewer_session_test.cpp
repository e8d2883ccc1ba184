// The five viewer threads against a fake host: a Transport on the other end of a 127.0.0.1
// connection, driven message by message.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/clock.h"
#include "base/files.h"
#include "crypto/derive.h"
#include "crypto/device_proof.h"
#include "net/send.h"
#include "session/viewer_device_key.h"
#include "session/viewer_session.h"
#include "support/fake_clock.h"
#include "support/test_env.h"
#include "viewer_test_support.h"

namespace jx::viewer_session_test {
namespace {

using namespace std::chrono_literals;
using testing::jpeg_video_frame;
using testing::next_of_kind;
using testing::solid_picture;
using testing::eventually;

// Keeps every call; answers each offer with an acceptance on the handle it was given, so that a
// test sees which connection the receive thread passed.
class RecordingViewerTools final : public ViewerSessionTools {
 public:
  void on_file_offer(const FileOffer& offer, const TransportSender& sender) override {
    {
      std::lock_guard lock(mu);
      offers.push_back(offer);
    }
    (void)send_message(sender, FileAck{offer.file_id, 0, true});
  }
  void on_file_chunk(const FileChunkView& chunk, const TransportSender& sender) override {
    (void)sender;
    std::lock_guard lock(mu);
    chunks.push_back(FileChunk{chunk.file_id, chunk.offset, Bytes(chunk.data.begin(), chunk.data.end())});
  }
  void on_file_ack(const FileAck& ack) override {
    std::lock_guard lock(mu);
    acks.push_back(ack);
  }
  void on_session_end() override { ++session_ends; }
  std::mutex mu;
  std::vector<FileOffer> offers;
  std::vector<FileChunk> chunks;
  std::vector<FileAck> acks;
  std::atomic<int> session_ends{0};
};

// Counts the window's requests for a frame at once; written by the receive thread.
class CountingRepaint final : public RepaintHandle {
 public:
  void request_repaint_after(int delay_ms) override {
    if (delay_ms == 0) ++now;
  }
  std::atomic<int> now{0};
};

// A viewer session on one end of a fresh connection and the fake host's transport on the other.
struct Harness {
  // `before_start` runs on the host's and the viewer's ends before the session takes the latter.
  explicit Harness(uint8_t codec = kCodecJpegTiles, Clock& clock = machine_clock(),
                   const std::function<void(Transport& host, Transport& viewer)>& before_start = {}) {
    auto pair = testing::require(testing::sealed_loopback_transports(), "loopback transports");
    if (before_start) before_start(pair.host, pair.viewer);
    host = std::move(pair.host);
    ViewerContext context;
    context.clock = &clock;
    context.codec = codec;
    context.connect_target = "123456789";
    context.session_id = 0xABCDEF01;
    context.clipboard = clipboard;
    context.tools = tools;
    context.repaint = repaint;
    viewer = ViewerSession::start(std::move(pair.viewer), std::move(context)).value();
  }
  ~Harness() {
    viewer.reset();
    host.close();
  }

  void host_sends(const WireMessage& message) { ASSERT_TRUE(send_message(host.sender(), message).ok()); }
  void grant(bool clipboard_right) {
    HostPermissions permissions;
    permissions.clipboard = clipboard_right;
    host_sends(Control{permissions});
    ASSERT_TRUE(eventually([&] { return viewer->peer_permissions().has_value(); }));
  }
  std::optional<Control> next_control(int timeout_ms = 3000) {
    auto frame = next_of_kind(host, MessageKind::kControl, timeout_ms);
    if (!frame) return std::nullopt;
    auto control = parse_control(frame->body);
    EXPECT_TRUE(control.ok());
    return control.ok() ? std::optional<Control>(control.value()) : std::nullopt;
  }
  // Shows one picture so that pointer reports are taken.
  void show_picture() {
    host_sends(jpeg_video_frame(solid_picture(32, 32, 1, 2, 3), 0, 0, 32, 32, true));
    ASSERT_TRUE(eventually([&] { return viewer->shared()->frame.snapshot().frames_received > 0; }));
  }

  std::shared_ptr<MemoryClipboard> clipboard = std::make_shared<MemoryClipboard>();
  std::shared_ptr<RecordingViewerTools> tools = std::make_shared<RecordingViewerTools>();
  std::shared_ptr<CountingRepaint> repaint = std::make_shared<CountingRepaint>();
  Transport host;
  std::unique_ptr<ViewerSession> viewer;
};

// Every way a session ends stops all five threads and leaves the connection closed and the
// pointer forgotten.
TEST(ViewerSessionTest, EveryEndingStopsAllThreads) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> end;
    bool peer_ended;
  };
  const Case cases[] = {
      {"Bye", [](Harness& h) { h.host_sends(WireMessage::Bye{}); }, true},
      {"EndSession", [](Harness& h) { h.host_sends(Control{Control::EndSession{}}); }, false},
      {"connection closed by the host", [](Harness& h) { h.host.close(); }, false},
      {"stop flag set by the owner", [](Harness& h) { h.viewer->stop(); }, false},
      {"owner's teardown: Bye, stop flag, transport closed",
       [](Harness& h) {
         (void)send_message(h.viewer->sender(), WireMessage::Bye{});
         h.viewer->stop();
         h.viewer->sender().close();
       },
       false},
  };
  for (const Case& c : cases) {
    Harness h;
    h.show_picture();
    CursorFeedback report;
    report.seq = 1;
    report.width = 32;
    report.height = 32;
    h.host_sends(Control{report});
    ASSERT_TRUE(eventually([&] { return h.viewer->shared()->frame.snapshot().cursor.seq == 1; })) << c.name;

    c.end(h);
    ASSERT_TRUE(eventually([&] { return h.viewer->stopped(); })) << c.name;
    // Every thread ends, so the join returns. How soon depends on the threads' own waits on real
    // time (the clipboard thread's 600 ms the longest) and is not measured here.
    h.viewer->join();
    EXPECT_TRUE(h.viewer->sender().closed()) << c.name;
    EXPECT_EQ(h.viewer->shared()->peer_ended.load(), c.peer_ended) << c.name;
    const RemoteFrame frame = h.viewer->shared()->frame.snapshot();
    EXPECT_EQ(frame.cursor, RemoteCursor{}) << c.name;
    EXPECT_EQ(frame.frames_received, 1u) << c.name << ": the last picture stays";
    EXPECT_FALSE(h.viewer->send_input(InputEvent{})) << c.name;
    EXPECT_EQ(h.tools->session_ends.load(), 1) << c.name << ": the tools end once, with the loop";
  }
}

// The host said Bye and closed its end, and the viewer's end had noticed the close, before the
// session's receive loop first looked: the Bye delivered before the close is still read, and the
// session ends as the host's goodbye, not as a lost link (which a relayed session would resume).
TEST(ViewerSessionTest, AByeDeliveredBeforeTheCloseWasNoticedEndsTheSessionAsTheHostsGoodbye) {
  Harness h(kCodecJpegTiles, machine_clock(), [](Transport& host, Transport& viewer) {
    ASSERT_TRUE(send_message(host.sender(), WireMessage::Bye{}).ok());
    host.close();
    ASSERT_TRUE(eventually([&] { return viewer.closed(); }));
  });
  ASSERT_TRUE(eventually([&] { return h.viewer->stopped(); }));
  h.viewer->join();
  EXPECT_TRUE(h.viewer->shared()->peer_ended.load());
  EXPECT_EQ(h.tools->session_ends.load(), 1);
}

// The game-stream handle belongs to the session object from its start: the viewer's side, open
// while the session runs and closed with it; stream packets from the host reach it without
// disturbing the session.
TEST(ViewerSessionTest, StreamHandleIsKeptWithTheSession) {
  Harness h;
  const SunshineStreamHandle handle = h.viewer->stream_handle();  // copies share the state
  EXPECT_EQ(handle.side(), StreamSide::kViewer);
  EXPECT_FALSE(handle.closed());
  Bytes hello_answer = to_bytes("JXS1");
  hello_answer.insert(hello_answer.end(), {2, 0, 0, 0, 1, 0, 0});
  ASSERT_TRUE(send_stream_packet(h.host.sender(), hello_answer).ok());
  h.show_picture();
  EXPECT_FALSE(handle.closed());

  h.host_sends(WireMessage::Bye{});
  ASSERT_TRUE(eventually([&] { return h.viewer->stopped(); }));
  EXPECT_TRUE(handle.closed());
  EXPECT_TRUE(h.viewer->stream_handle().closed());
  EXPECT_EQ(push_sunshine_packet(handle, hello_answer, true).error().text, kStreamSessionEnded);
}

TEST(ViewerSessionTest, InputAndCommandsReachTheHostInOrder) {
  Harness h;
  const InputEvent down{InputKind{InputMouse{5, 6, MouseAction{MouseAction::Down{MouseButton::kLeft}}}}};
  const InputEvent up{InputKind{InputMouse{5, 6, MouseAction{MouseAction::Up{MouseButton::kLeft}}}}};
  const InputEvent text{InputKind{InputKind::Text{"远程"}}};
  for (const InputEvent& e : {down, up, text}) ASSERT_TRUE(h.viewer->send_input(e));
  for (const InputEvent& expected : {down, up, text}) {
    auto frame = next_of_kind(h.host, MessageKind::kInput);
    ASSERT_TRUE(frame);
    EXPECT_EQ(parse_input_event(frame->body).value(), expected);
  }

  ASSERT_TRUE(h.viewer->send_command(Control{Control::RequestKeyFrame{}}));
  ASSERT_TRUE(h.viewer->send_command(Control{Control::SetQualityFps{2, 60}}));
  auto first = h.next_control();
  auto second = h.next_control();
  ASSERT_TRUE(first && second);
  // The first ping may come in between; skip it.
  if (first->value.index() == 3) {
    first = second;
    second = h.next_control();
  }
  EXPECT_EQ(*first, Control{Control::RequestKeyFrame{}});
  EXPECT_EQ(*second, (Control{Control::SetQualityFps{2, 60}}));
}

TEST(ViewerSessionTest, PongsSetTheRoundTripOnlyWithinThirtySeconds) {
  testing::LastingFakeClock time(100'000);
  Harness h(kCodecJpegTiles, *time);
  // The ping thread reads its start time when it runs; move the clock a whole interval at a
  // time until a ping leaves.
  std::optional<Control> ping;
  ASSERT_TRUE(eventually([&] {
    time->advance_ms(kPingIntervalMs);
    ping = h.next_control(300);
    return ping.has_value();
  }));
  ASSERT_EQ(ping->value.index(), 3u);
  // A starved ping thread may send its ping only after the clock moved on again; at its next
  // tick it sends another with the clock's present reading, which stays the last one.
  while (std::get<Control::Ping>(ping->value).value != static_cast<uint64_t>(time->monotonic_ms())) {
    ping = h.next_control(testing::kGenerousWaitMs);
    ASSERT_TRUE(ping);
    ASSERT_EQ(ping->value.index(), 3u);
  }
  const uint64_t sent = std::get<Control::Ping>(ping->value).value;
  EXPECT_EQ(sent, static_cast<uint64_t>(time->monotonic_ms()));
  EXPECT_EQ(h.viewer->shared()->stats.last_ping_ms.load(), sent);

  SessionStats& stats = h.viewer->shared()->stats;
  time->advance_ms(37);
  struct Case {
    uint64_t echoed;
    uint32_t rtt_after;
    bool answered;  // the pong counts as the host's answer (its arrival is kept)
  };
  const Case cases[] = {
      {sent + 1, 0, false},             // newer than the last ping: ignored
      {sent - 30'000, 0, false},        // 30 s before it: ignored
      {sent, 37, true},                 // the last ping
      {sent - 29'999, 30'036, true},    // just inside the window
  };
  for (const Case& c : cases) {
    h.host_sends(Control{Control::Pong{c.echoed}});
    ASSERT_TRUE(eventually([&] { return stats.rtt_ms.load() == c.rtt_after; })) << c.echoed;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(stats.rtt_ms.load(), c.rtt_after) << c.echoed;
    EXPECT_EQ(stats.last_pong_ms.load(), c.answered ? static_cast<uint64_t>(time->monotonic_ms()) : 0u) << c.echoed;
  }
}

TEST(ViewerSessionTest, StatisticsCountPicturesAndPayloadPerSecond) {
  testing::LastingFakeClock time(5'000);
  Harness h(kCodecJpegTiles, *time);
  size_t payload = 0;
  for (int i = 0; i < 6; ++i) {
    VideoFrame frame = jpeg_video_frame(solid_picture(16, 16, 9, 9, 9), 0, 0, 16, 16, i == 0);
    payload += frame.data.size();
    h.host_sends(frame);
  }
  ASSERT_TRUE(eventually([&] { return h.viewer->shared()->frame.snapshot().frames_received == 6; }));
  time->advance_ms(2000);
  SessionStats& stats = h.viewer->shared()->stats;
  ASSERT_TRUE(eventually([&] { return stats.fps_x10.load() != 0; }));
  EXPECT_EQ(stats.fps_x10.load(), 30u);  // 6 pictures in 2 s
  EXPECT_EQ(stats.kbps.load(), static_cast<uint32_t>(payload * 8 / 2 / 1000));
}

// The host decides what it sends: its clipboard text is taken whatever rights were announced,
// also when it arrives before the announcement; an empty text is not.
TEST(ViewerSessionTest, HostClipboardIsTakenWhateverTheAnnouncedRights) {
  struct Case {
    const char* name;
    std::optional<bool> clipboard_right;  // none: the host announced nothing (yet)
  };
  const Case cases[] = {{"before the rights announcement", std::nullopt},
                        {"clipboard refused", false},
                        {"clipboard granted", true}};
  for (const Case& c : cases) {
    Harness h;
    if (c.clipboard_right) h.grant(*c.clipboard_right);
    h.host_sends(ClipboardMsg{""});
    h.host_sends(ClipboardMsg{"来自主机"});
    h.host_sends(WireMessage::Bye{});
    h.viewer->join();
    EXPECT_EQ(h.clipboard->texts_set(), std::vector<std::string>{"来自主机"}) << c.name;
  }
}

TEST(ViewerSessionTest, LocalClipboardChangesAreSentOnlyWithTheRight) {
  Harness h;
  h.clipboard->set_text("before the session");
  // Without the right nothing is read or sent.
  h.clipboard->set_text("copied while refused");
  EXPECT_FALSE(next_of_kind(h.host, MessageKind::kClipboard, 1300));

  h.grant(true);
  // The text present at the first read is only remembered.
  EXPECT_FALSE(next_of_kind(h.host, MessageKind::kClipboard, 1300));
  h.clipboard->set_text("新的文本");
  auto sent = next_of_kind(h.host, MessageKind::kClipboard, 1500);
  ASSERT_TRUE(sent);
  EXPECT_EQ(parse_clipboard_msg(sent->body).value().text, "新的文本");
  // An emptied clipboard is remembered but not sent; the next text is.
  h.clipboard->set_text("");
  EXPECT_FALSE(next_of_kind(h.host, MessageKind::kClipboard, 1300));
  h.clipboard->set_text("again");
  sent = next_of_kind(h.host, MessageKind::kClipboard, 1500);
  ASSERT_TRUE(sent);
  EXPECT_EQ(parse_clipboard_msg(sent->body).value().text, "again");
}

// A visible pointer at (3, 4) of a 32 × 32 screen.
CursorFeedback pointer_report(uint64_t seq) {
  CursorFeedback report;
  report.seq = seq;
  report.x = 3;
  report.y = 4;
  report.width = 32;
  report.height = 32;
  report.visible = true;
  return report;
}

TEST(ViewerSessionTest, PointerReportsAndHostDrawnPointer) {
  Harness h;
  CursorFeedback report = pointer_report(1);
  report.shape = CursorShape{2, 2, 1, 1, Bytes(16, 0xFF)};
  h.host_sends(Control{report});  // before any picture: refused
  h.show_picture();
  EXPECT_EQ(h.viewer->shared()->frame.snapshot().cursor.seq, 0u);

  h.host_sends(Control{report});
  ASSERT_TRUE(eventually([&] { return h.viewer->shared()->frame.snapshot().cursor.seq == 1; }));
  RemoteFrame frame = h.viewer->shared()->frame.snapshot();
  EXPECT_EQ(frame.cursor.x, 3u);
  ASSERT_TRUE(frame.cursor.shape);
  EXPECT_EQ(frame.cursor.changed_at, 1u);

  h.host_sends(Control{Control::HostDrawsCursor{}});
  ASSERT_TRUE(eventually([&] { return h.viewer->shared()->frame.snapshot().host_draws_cursor; }));
  EXPECT_EQ(h.viewer->shared()->frame.snapshot().cursor, RemoteCursor{});
}

// The window is asked for a frame the moment something it shows arrives: a completed picture,
// an accepted pointer report, the session's end. A refused report and the first tile of a
// picture still waiting for its others ask for none.
TEST(ViewerSessionTest, WhatTheWindowShowsAsksForAFrameAtOnce) {
  Harness h;
  h.host_sends(Control{pointer_report(1)});  // before any picture: refused
  h.show_picture();                          // 1
  h.host_sends(Control{pointer_report(2)});  // 2
  ASSERT_TRUE(eventually([&] { return h.viewer->shared()->frame.snapshot().cursor.seq == 2; }));
  // A key picture in two tiles completes with its bottom-right one.
  h.host_sends(jpeg_video_frame(solid_picture(32, 16, 5, 5, 5), 0, 0, 32, 32, true));
  h.host_sends(jpeg_video_frame(solid_picture(32, 16, 6, 6, 6), 0, 16, 32, 32, false));  // 3
  ASSERT_TRUE(eventually([&] { return h.viewer->shared()->frame.snapshot().frames_received == 2; }));
  h.host_sends(WireMessage::Bye{});  // 4
  ASSERT_TRUE(eventually([&] { return h.viewer->stopped(); }));
  h.viewer.reset();  // joins the threads: every request has been made
  EXPECT_EQ(h.repaint->now.load(), 4);
}

TEST(ViewerSessionTest, ToolMessagesAndFileAcksAreHandedOn) {
  Harness h;
  const TerminalMsg output{TerminalMsg::Output{to_bytes("dir\r\n")}};
  const TunnelMsg data{TunnelMsg::Data{7, to_bytes("payload")}};
  h.host_sends(output);
  h.host_sends(data);
  h.host_sends(FileAck{42, 1000, true});
  h.host_sends(TerminalMsg{TerminalMsg::Close{"bye"}});

  std::vector<Frame> got;
  ASSERT_TRUE(eventually([&] {
    for (auto r = h.viewer->tool_messages().try_recv(); r.ok(); r = h.viewer->tool_messages().try_recv()) {
      got.push_back(std::move(*r.value));
    }
    return got.size() == 3;
  }));
  EXPECT_EQ(got[0], (Frame{MessageKind::kTerminal, terminal_msg_to_bytes(output)}));
  EXPECT_EQ(got[1], (Frame{MessageKind::kTunnel, tunnel_msg_to_bytes(data)}));
  EXPECT_EQ(got[2].kind, MessageKind::kTerminal);
  std::lock_guard lock(h.tools->mu);
  ASSERT_EQ(h.tools->acks.size(), 1u);
  EXPECT_EQ(h.tools->acks[0], (FileAck{42, 1000, true}));
}

// The host's offers and chunks reach the tools in order with the session's sending handle;
// bodies that do not decode are dropped; the tools end only after the loop.
TEST(ViewerSessionTest, HostFileOffersAndChunksAreHandedOn) {
  Harness h;
  const FileOffer offer{5, "报告.txt", 3};
  const FileChunk chunk{5, 0, Bytes{1, 2, 3}};
  h.host_sends(offer);
  ASSERT_TRUE(send_payload(h.host.sender(), static_cast<uint8_t>(MessageKind::kFileOffer), Bytes{1, 2}).ok());
  ASSERT_TRUE(send_payload(h.host.sender(), static_cast<uint8_t>(MessageKind::kFileChunk), Bytes{3}).ok());
  h.host_sends(chunk);

  auto answer = next_of_kind(h.host, MessageKind::kFileAck);
  ASSERT_TRUE(answer);
  EXPECT_EQ(parse_file_ack(answer->body).value(), (FileAck{5, 0, true}));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(h.tools->mu);
    return !h.tools->chunks.empty();
  }));
  {
    std::lock_guard lock(h.tools->mu);
    EXPECT_EQ(h.tools->offers, std::vector<FileOffer>{offer});
    EXPECT_EQ(h.tools->chunks, std::vector<FileChunk>{chunk});
  }
  EXPECT_EQ(h.tools->session_ends.load(), 0);
  h.host_sends(WireMessage::Bye{});
  h.viewer->join();
  EXPECT_EQ(h.tools->session_ends.load(), 1);
}

TEST(ViewerSessionTest, DeviceChallengeIsAnsweredWithTheStoredKey) {
  testing::ScopedLocalAppData app_data;
  Harness h;
  const std::filesystem::path key_file = data_dir() / kDeviceKeyFileName;
  const Key32 challenge{1, 2, 3};
  const Key32 binding = paired_host_digest(challenge, "123456789", 0xABCDEF01);

  // The next control other than a ping within 1.5 s.
  auto next_non_ping = [&]() -> std::optional<Control> {
    const auto deadline = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < deadline) {
      auto control = h.next_control(100);
      if (control && control->value.index() != 3) return control;
    }
    return std::nullopt;
  };
  auto answer = [&]() -> std::optional<Control::DeviceProof> {
    h.host_sends(Control{Control::ProofChallenge{challenge}});
    auto proof = next_non_ping();
    if (!proof) return std::nullopt;
    EXPECT_EQ(proof->value.index(), 16u);
    auto ready = next_non_ping();
    EXPECT_TRUE(ready && ready->value.index() == 11u) << "Ready follows the proof";
    return std::get<Control::DeviceProof>(proof->value);
  };

  auto first = answer();
  ASSERT_TRUE(first);
  EXPECT_TRUE(verify_device_proof(first->public_key, first->proof_signature, binding));
  ASSERT_EQ(std::filesystem::file_size(key_file), 32u);
  EXPECT_EQ(std::filesystem::status(key_file).permissions() & std::filesystem::perms::group_all,
            std::filesystem::perms::none);
  auto second = answer();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->public_key, first->public_key) << "the key file is reused, not rewritten";

  {
    std::ofstream corrupt(key_file, std::ios::binary | std::ios::trunc);
    corrupt << std::string(31, 'k');
  }
  EXPECT_FALSE(answer()) << "a 31-byte key file gets no answer";
  EXPECT_EQ(std::filesystem::file_size(key_file), 31u);

  std::filesystem::remove(key_file);
  auto renewed = answer();
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->public_key, first->public_key);
  EXPECT_TRUE(verify_device_proof(renewed->public_key, renewed->proof_signature, binding));
}

}  // namespace
}  // namespace jx::viewer_session_test
