/*
 * Runs a host session over a loopback link while the test thread plays the viewer. start() moves
 * the link's host end into the session and gives it the fixture's recorders; the test then sends
 * messages, uses sync() as a barrier and compares what was recorded. TearDown() raises the stop
 * flag, closes the viewer end and waits for the session's thread count to reach zero. Tests that
 * loop over cases call fresh_session_state() before each start(), since a link serves one session.
 * The last test drives the input loop directly, without a session.
 */
#include "session/host_session.h"

#include <chrono>

#include <gtest/gtest.h>

#include "host_test_support.h"
#include "net/send.h"

namespace jx::host_session_test {
namespace {

using host_testing::LockedRecorder;
using host_testing::RecordingTools;
using Millis = std::chrono::milliseconds;

constexpr int32_t kScreenWidth = 64;
constexpr int32_t kScreenHeight = 48;

class HostSessionTest : public ::testing::Test {
 protected:
  // Can run once per link, because link.host is moved away. The caller reads `session` right after
  // this returns, so whatever the tests check without waiting must already be filled in by then.
  void start(const HostPermissions& rights) {
    HostEnvironment env;
    // The init-capture copies the shared pointer instead of capturing `this`, so the factory stays
    // valid on its own whenever the session calls it.
    env.make_capturer = [probe = probe] {
      return host_testing::probed_pattern_capturer(kScreenWidth, kScreenHeight, probe);
    };
    env.make_injector = [recorder = recorder] { return recorder->make_injector(); };
    env.make_cursor_source = [] { return std::make_unique<NullCursorSource>(); };
    env.clipboard = clipboard;
    env.tools = tools;
    session = spawn_host_session_threads(std::move(link.host), kCodecJpegTiles, stop, rights, env);
  }

  // Returns void because ASSERT_TRUE needs it. A failure marks the test as failed but leaves just
  // this helper; the calling test runs on.
  void send(const WireMessage& message) { ASSERT_TRUE(send_message(link.viewer.sender(), message).ok()); }

  // Sends a ping and waits for its pong: every message sent before it has been dispatched.
  // Returns the messages that arrived before the pong.
  std::vector<Frame> sync(uint64_t value) {
    send(Control{Control::Ping{value}});
    std::vector<Frame> before;
    for (;;) {
      // The 3000 ms apply to each message, not to the whole wait: a steady flow of video frames
      // keeps the loop going until the pong turns up.
      Received<Frame> got = link.viewer.inbound().recv_for(Millis(3000));
      EXPECT_TRUE(got.ok());
      // On a timeout or a closed link the test is already marked as failed; the caller still gets
      // what arrived so far.
      if (!got.ok()) return before;
      if (got.value->kind == MessageKind::kControl) {
        Result<Control> control = parse_control(got.value->body);
        // The value must match too. For sync(77) a Pong carrying 42 is an ordinary earlier message
        // and goes into the returned list.
        if (control.ok() && std::holds_alternative<Control::Pong>(control->value) &&
            std::get<Control::Pong>(control->value).value == value) {
          return before;
        }
      }
      before.push_back(std::move(*got.value));
    }
  }

  // Ends the running session (if any) and gives the next case fresh ends and recorders.
  void fresh_session_state() {
    // Has to come first: injectors hold a plain reference to their LockedRecorder, so the old
    // recorder may be replaced only once the old session's threads have ended.
    TearDown();
    link = testing::require(testing::sealed_loopback_transports(), "loopback transports");
    // TearDown() left the old flag at true, and a session started with it would be told to stop at
    // once.
    stop = make_stop_flag();
    recorder = std::make_shared<LockedRecorder>();
    clipboard = std::make_shared<MemoryClipboard>();
    tools = std::make_shared<RecordingTools>();
  }

  bool all_threads_ended(int timeout_ms) {
    return testing::eventually([&] { return session.running_threads->load() == 0; }, timeout_ms);
  }

  // Also called from fresh_session_state(), so it can run several times in one test, and the
  // viewer end may already be closed by then.
  void TearDown() override {
    stop->store(true);
    link.viewer.close();
    // Null until the first start(), when there are no threads to wait for.
    if (session.running_threads) {
      EXPECT_TRUE(all_threads_ended(3000));
    }
  }

  testing::LoopbackTransports link = testing::require(testing::sealed_loopback_transports(), "loopback transports");
  StopFlag stop = make_stop_flag();
  std::shared_ptr<host_testing::CaptureProbe> probe = std::make_shared<host_testing::CaptureProbe>();
  std::shared_ptr<LockedRecorder> recorder = std::make_shared<LockedRecorder>();
  std::shared_ptr<MemoryClipboard> clipboard = std::make_shared<MemoryClipboard>();
  std::shared_ptr<RecordingTools> tools = std::make_shared<RecordingTools>();
  // Declared last and therefore destroyed first, while the link and the recorders still exist.
  HostSession session;
};

TEST_F(HostSessionTest, StartAnnouncesTheRightsAndTheScreen) {
  // The values alternate, so two neighbouring fields swapped on the way through encoding and
  // parsing would show up in the final comparison.
  const HostPermissions rights{true, false, true, false, true, false};
  start(rights);
  // Read without waiting: the capturer and injector details have to be known when start() returns.
  EXPECT_EQ(session.capturer_name, "test-pattern");
  EXPECT_EQ(session.input_method, "SendInput");
  EXPECT_EQ(session.screen_width, kScreenWidth);
  EXPECT_EQ(session.screen_height, kScreenHeight);
  EXPECT_TRUE(session.active);
  // The rights are the first message of the session.
  Received<Frame> first = link.viewer.inbound().recv_for(Millis(3000));
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first.value->kind, MessageKind::kControl);
  Result<Control> control = parse_control(first.value->body);
  ASSERT_TRUE(control.ok());
  EXPECT_EQ(std::get<HostPermissions>(control->value), rights);
}

TEST_F(HostSessionTest, MessagesAreFilteredByTheGrantedRights) {
  struct Case {
    const char* name;
    HostPermissions rights;
  };
  const Case cases[] = {
      {"no rights", {}},
      {"every right", {true, true, true, true, true, true}},
      {"input and clipboard", {true, true, false, false, false, false}},
      {"files only", {false, false, true, false, false, false}},
      {"terminal and tunnels", {false, false, false, true, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_session_state();
    start(c.rights);

    // One message or more for each filtered right. All eight are sent in every case, so the cases
    // differ in nothing but the rights.
    send(InputEvent{InputKind{InputMouse{10, 11, MouseAction{MouseAction::Move{}}}}});
    send(InputEvent{InputKind{InputKind::Key{0x41, true}}});
    send(ClipboardMsg{"来自远端"});
    send(FileOffer{5, "a.bin", 1});
    send(FileChunk{5, 0, Bytes{9}});
    send(FileAck{6, 1, true});
    send(TerminalMsg{TerminalMsg::Input{Bytes{'l', 's'}}});
    send(TunnelMsg{TunnelMsg::Data{3, Bytes{1}}});
    // The pong shows that the eight messages were dispatched. Recorders are still polled below,
    // because injection runs on a thread of its own.
    const std::vector<Frame> before_pong = sync(77);

    const HostPermissions& r = c.rights;
    // Watching needs no right.
    EXPECT_TRUE(host_testing::next_of_kind(link.viewer, MessageKind::kVideo).has_value());

    std::vector<std::string> expected_input;
    if (r.input) expected_input = {"move 10 11", "key 0x0041 down"};
    // An empty expected list matches on the first poll, so these checks must stay behind the
    // sync() above.
    EXPECT_TRUE(testing::eventually([&] { return recorder->calls() == expected_input; }))
        << ::testing::PrintToString(recorder->calls());

    std::vector<std::string> expected_clip;
    if (r.clipboard) expected_clip = {"来自远端"};
    EXPECT_TRUE(testing::eventually([&] { return clipboard->texts_set() == expected_clip; }));

    std::vector<std::string> expected_tools;
    // The lists are compared in order, so these lines follow the order of the sends. A chunk of
    // one byte at offset 0 gives "chunk 5 0 1"; the 2 in "terminal 2" and "tunnel 2" is the
    // variant index of Input and Data.
    if (r.files) expected_tools.insert(expected_tools.end(), {"offer 5", "chunk 5 0 1", "ack 6"});
    if (r.terminal) expected_tools.push_back("terminal 2");
    if (r.port_forward) expected_tools.push_back("tunnel 2");
    EXPECT_TRUE(testing::eventually([&] { return tools->calls() == expected_tools; }))
        << ::testing::PrintToString(tools->calls());

    // Without the files right the offer is refused at once (before the pong); with it nothing
    // is answered here.
    std::vector<FileAck> acks;
    for (const Frame& f : before_pong) {
      if (f.kind == MessageKind::kFileAck) acks.push_back(*parse_file_ack(f.body));
    }
    if (r.files) {
      EXPECT_TRUE(acks.empty());
    } else {
      // Exactly one answer, for offer 5: the chunk for the same file and the ack for file 6 bring
      // no FileAck of their own.
      EXPECT_EQ(acks, std::vector<FileAck>{(FileAck{5, 0, false})});
    }
  }
}

TEST_F(HostSessionTest, PingsAreAnsweredAndUndecodableMessagesDropped) {
  // Input is granted, so the broken input message below is dropped because it can't be decoded and
  // not because a right is missing.
  start({true, false, false, false, false, false});
  // send_payload takes raw bytes, which lets the test send bodies that the typed send() would not
  // produce.
  ASSERT_TRUE(send_payload(link.viewer.sender(), static_cast<uint8_t>(MessageKind::kInput), Bytes{0xFF, 0xFF}).ok());
  ASSERT_TRUE(send_payload(link.viewer.sender(), static_cast<uint8_t>(MessageKind::kControl), Bytes{0xFE}).ok());
  // A pong after the two broken messages shows that the receive loop is still running; the second
  // ping shows that each answer carries its own value.
  sync(123456789);
  sync(42);
  EXPECT_FALSE(stop->load());
  EXPECT_TRUE(recorder->calls().empty());
}

TEST_F(HostSessionTest, TheViewersFirstWellFormedDeviceProofIsKeptForTheConnectionManager) {
  // No rights are granted: a device proof is kept regardless of them.
  start({});
  ASSERT_NE(session.device_proof, nullptr);
  Control::DeviceProof first{Key32{1}, Bytes(64, 0x11)};
  Control::DeviceProof second{Key32{2}, Bytes(64, 0x22)};
  // One byte short of the 64 that the other two carry. It is sent first, to show that a rejected
  // proof doesn't take the place of a later good one.
  Control::DeviceProof short_signature{Key32{3}, Bytes(63, 0x33)};
  sync(1);
  EXPECT_FALSE(session.device_proof->get().has_value());
  // A signature of the wrong length can never verify and is not kept.
  send(Control{short_signature});
  sync(2);
  EXPECT_FALSE(session.device_proof->get().has_value());
  send(Control{first});
  send(Control{second});
  // Once this pong is back both proofs have been handled, so finding `first` means that the second
  // did not replace it.
  sync(3);
  EXPECT_EQ(session.device_proof->get(), first);
  EXPECT_FALSE(stop->load());
}

TEST_F(HostSessionTest, EndingTheSessionEndsEveryHostThread) {
  enum class How { kBye, kEndSession, kManagerStops, kViewerCloses };
  struct Case {
    const char* name;
    How how;
    // True where the viewer says that it is ending; a connection that merely closes does not
    // count.
    bool peer_ended;
  };
  const Case cases[] = {
      {"viewer sends Bye", How::kBye, true},
      {"viewer sends EndSession", How::kEndSession, true},
      {"connection manager ends it", How::kManagerStops, false},
      {"viewer's connection closes", How::kViewerCloses, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_session_state();
    start({true, true, true, true, true, true});
    // The pointer handover starts "jx-cursor" too, and a held button must be let go at the end.
    send(Control{Control::Ready{}});
    // 12 is a position in the Control variant, so reordering its alternatives changes what this
    // waits for. The wait also comes before the thread count is read, which includes the cursor
    // thread.
    ASSERT_TRUE(host_testing::next_control(link.viewer, 12).has_value());
    send(InputEvent{InputKind{InputMouse{1, 2, MouseAction{MouseAction::Down{MouseButton::kLeft}}}}});
    sync(1);
    // The press gives two recorded calls. Without this wait the session could end before the
    // button is down, and there would be nothing to release.
    ASSERT_TRUE(testing::eventually([&] { return recorder->calls().size() == 2; }));
    EXPECT_EQ(session.running_threads->load(), 6);  // inject, recv, pong, capture, clip, cursor

    const auto began = std::chrono::steady_clock::now();
    switch (c.how) {
      case How::kBye:
        send(WireMessage::Bye{});
        break;
      case How::kEndSession:
        send(Control{Control::EndSession{}});
        break;
      case How::kManagerStops:
        (void)send_message(session.transport, WireMessage::Bye{});
        // Follows the Bye, which needs the transport to be open still.
        stop->store(true);
        session.transport.close();
        break;
      case How::kViewerCloses:
        link.viewer.close();
        break;
    }
    ASSERT_TRUE(all_threads_ended(2000));
    const auto took = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - began).count();
    // The time is reported, not checked: kBye is stored as "end_ms_0", kViewerCloses as
    // "end_ms_3".
    RecordProperty(std::string("end_ms_") + std::to_string(static_cast<int>(c.how)), static_cast<int>(took));
    // The test sets the flag itself in the kManagerStops case alone; in the other three the
    // session has to raise it.
    EXPECT_TRUE(stop->load());
    EXPECT_EQ(session.peer_ended->load(), c.peer_ended);
    EXPECT_EQ(recorder->calls().back(), "button left up");
  }
}

// A thread the session cannot do without that the system refuses ends the session with its
// reason; the threads that did start end with it.
TEST_F(HostSessionTest, AThreadTheSessionNeedsThatCannotStartEndsItWithTheReason) {
  const struct {
    const char* thread;
    std::string_view reason;
  } cases[] = {{"jx-inject", kInjectThreadFailed}, {"jx-host-recv", kReceiveThreadFailed}, {"jx-capture", kCaptureThreadFailed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thread);
    fresh_session_state();
    // Armed just before start() and cleared with 0 right after, so that later sessions can start
    // their threads.
    fail_thread_starts_for_testing(c.thread, 1);
    start(HostPermissions{.input = true});
    fail_thread_starts_for_testing(c.thread, 0);
    EXPECT_TRUE(stop->load());
    // A prefix check, since more text may follow the fixed reason.
    EXPECT_TRUE(session.start_failure.starts_with(c.reason)) << session.start_failure;
    EXPECT_EQ(session.host_status->get(), session.start_failure);
    EXPECT_TRUE(all_threads_ended(testing::kGenerousWaitMs));
  }
  // A session whose threads all start has no such reason.
  fresh_session_state();
  start(HostPermissions{.input = true});
  EXPECT_TRUE(session.start_failure.empty());
  EXPECT_FALSE(stop->load());
}

TEST_F(HostSessionTest, ClipboardChangesAreSentOnlyWithTheRight) {
  for (bool granted : {false, true}) {
    SCOPED_TRACE(granted ? "granted" : "not granted");
    fresh_session_state();
    // Set before the session starts. If this text were sent, it would be the first clipboard
    // message found below and fail the comparison.
    clipboard->set_text("开始前的文本");
    start({false, granted, false, false, false, false});
    // inject, recv, pong, capture, and clip only with the right
    EXPECT_TRUE(testing::eventually([&] { return session.running_threads->load() == (granted ? 5 : 4); }));
    // The count could pass through the expected number while threads are still starting; a second
    // look after 100 ms shows that it stayed there.
    std::this_thread::sleep_for(Millis(100));
    EXPECT_EQ(session.running_threads->load(), granted ? 5 : 4);
    std::this_thread::sleep_for(Millis(700));
    clipboard->set_text("新文本");
    // Without the right this waits out its full time, hence less than the default of 3000 ms.
    std::optional<Frame> clip = host_testing::next_of_kind(link.viewer, MessageKind::kClipboard, 1500);
    if (!granted) {
      EXPECT_FALSE(clip.has_value());
      continue;
    }
    ASSERT_TRUE(clip.has_value());  // the text present at start is not sent
    EXPECT_EQ(parse_clipboard_msg(clip->body)->text, "新文本");
  }
}

}  // namespace
}  // namespace jx::host_session_test

namespace jx::host_session_test {
namespace {

TEST(HostInputLoop, FailuresReachTheStatusAndHeldButtonsAreReleasedAtTheEnd) {
  auto [tx, rx] = make_channel<InputAction>();
  RecordingInjector injector;
  SharedStatus status;
  StopFlag stop = make_stop_flag();
  tx.try_send(MouseInput{5, 5, MouseInput::Action::kDown, PointerButton::kRight, 0});
  tx.try_send(MouseInput{6, 6, MouseInput::Action::kDown, PointerButton::kLeft, 0});
  tx.try_send(KeyInput{0x41, true});
  // The shared pointer lets a lambda that isn't mutable move the receiver out, and keeps the
  // closure copyable.
  JoinHandle thread = spawn_thread("jx-inject", [&, rx = std::make_shared<Receiver<InputAction>>(std::move(rx))] {
    host_input_loop(std::move(*rx), injector, stop, status);
  }).value();
  ASSERT_TRUE(testing::eventually([&, &tx = tx] { return tx.queued() == 0; }));
  // An empty queue means that the last action was taken out, not that it was carried out. The
  // pause gives the loop time to finish before fail_moves changes.
  std::this_thread::sleep_for(Millis(50));
  injector.fail_moves = true;
  // The move that belongs to this release fails, so the left button still counts as held and has
  // to be let go at the end.
  tx.try_send(MouseInput{7, 7, MouseInput::Action::kUp, PointerButton::kLeft, 0});
  ASSERT_TRUE(testing::eventually([&] { return !status.get().empty(); }));
  // Ending with the channel closed lets go of both buttons still held.
  tx = Sender<InputAction>();
  thread.join();
  // The injector has no lock of its own, so its calls are read after the join.
  const std::vector<std::string>& calls = injector.calls;
  // Guards the `end() - 2` below.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"button right up", "button left up"}));
}

}  // namespace
}  // namespace jx::host_session_test
