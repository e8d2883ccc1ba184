// The keyboard queue's cut into frames: every report reaches some frame, in order, and no frame
// holds a key that changes twice or two keystrokes, so that the toolkit sees every tap down for a
// frame and text fields get characters and command keys in the order they were typed.

#include "app/key_queue.h"

#include <gtest/gtest.h>

#include <vector>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

namespace jx::key_queue_test {
namespace {

using E = KeyboardEvent;

std::vector<std::vector<KeyboardEvent>> frames_of(const std::vector<KeyboardEvent>& reports) {
  KeyboardQueue queue;
  for (const KeyboardEvent& report : reports) queue.push({report, 0, 0});
  std::vector<std::vector<KeyboardEvent>> frames;
  while (!queue.empty()) {
    std::vector<KeyboardEvent> frame;
    for (const QueuedKeyboardEvent& queued : queue.take_frame()) frame.push_back(queued.event);
    if (frame.empty()) break;  // a queue that gives nothing would never drain
    frames.push_back(std::move(frame));
  }
  return frames;
}

TEST(KeyboardQueue, CutsTapsIntoFramesWithoutLosingOrReorderingAny) {
  const int a = GLFW_KEY_A, b = GLFW_KEY_B, enter = GLFW_KEY_ENTER, shift = GLFW_KEY_LEFT_SHIFT,
            ctrl = GLFW_KEY_LEFT_CONTROL;
  struct Case {
    const char* name;
    std::vector<KeyboardEvent> reports;
    std::vector<std::vector<KeyboardEvent>> frames;
  };
  const Case cases[] = {
      {"a tap of 0 ms is down for one frame, up the next",
       {E::press(enter), E::release(enter)},
       {{E::press(enter)}, {E::release(enter)}}},
      {"a letter keeps its character; the next letter starts a new frame",
       {E::press(a), E::typed('a'), E::release(a), E::press(b), E::typed('b'), E::release(b)},
       {{E::press(a), E::typed('a')}, {E::release(a), E::press(b), E::typed('b')}, {E::release(b)}}},
      {"Enter after typed text waits for its own frame",
       {E::press(a), E::typed('a'), E::press(enter), E::release(a), E::release(enter)},
       {{E::press(a), E::typed('a')}, {E::press(enter), E::release(a)}, {E::release(enter)}}},
      {"modifiers ride along with the keystroke they modify",
       {E::press(shift), E::press(a), E::typed('A'), E::release(a), E::release(shift), E::press(ctrl), E::press(b),
        E::release(b), E::release(ctrl)},
       {{E::press(shift), E::press(a), E::typed('A')},
        {E::release(a), E::release(shift), E::press(ctrl), E::press(b)},
        {E::release(b), E::release(ctrl)}}},
      {"a modifier let go right after the key it modified waits for the next frame",
       {E::press(a), E::release(ctrl), E::release(a), E::press(shift), E::press(b), E::press(ctrl)},
       {{E::press(a)}, {E::release(ctrl), E::release(a), E::press(shift), E::press(b)}, {E::press(ctrl)}}},
      {"characters without a key (an input method) are one keystroke",
       {E::typed(U'中'), E::typed(U'文'), E::press(enter), E::release(enter)},
       {{E::typed(U'中'), E::typed(U'文')}, {E::press(enter)}, {E::release(enter)}}},
      {"characters after a keystroke's release are a keystroke of their own",
       {E::press(a), E::typed('a'), E::release(a), E::typed('x'), E::typed('y'), E::press(b)},
       {{E::press(a), E::typed('a')}, {E::release(a), E::typed('x'), E::typed('y')}, {E::press(b)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(frames_of(c.reports), c.frames);
  }
}

// A mouse press between keys: the keys before it go out in their frame, the press's own frame
// gets no keys, and the keys after it come in the frame after that, when the field the press
// focused has the focus.
TEST(KeyboardQueue, KeysAfterAPointerPressWaitForTheFrameAfterIt) {
  const int a = GLFW_KEY_A, b = GLFW_KEY_B;
  QueuedKeyboardEvent press;
  press.pointer_press = true;
  KeyboardQueue queue;
  queue.push({E::press(a), 0, 0});
  queue.push(press);
  queue.push({E::release(a), 0, 0});
  queue.push({E::press(b), 0, 0});
  std::vector<std::vector<KeyboardEvent>> frames;
  for (int frame = 0; frame < 4; ++frame) {
    std::vector<KeyboardEvent> events;
    for (const QueuedKeyboardEvent& queued : queue.take_frame()) events.push_back(queued.event);
    frames.push_back(std::move(events));
  }
  const std::vector<std::vector<KeyboardEvent>> expected = {{E::press(a)}, {}, {E::release(a), E::press(b)}, {}};
  EXPECT_EQ(frames, expected);
  EXPECT_TRUE(queue.empty());

  // A press alone leaves nothing behind.
  queue.push(press);
  EXPECT_TRUE(queue.take_frame().empty());
  EXPECT_TRUE(queue.empty());
}

// A mouse press held while keys waited (a click right after typing): it comes after every key
// typed before it, alone in its frame, and the keys typed after it wait for the frame after.
TEST(KeyboardQueue, AHeldPressComesAfterTheKeysBeforeItAloneInItsFrame) {
  const int a = GLFW_KEY_A, b = GLFW_KEY_B;
  QueuedKeyboardEvent held;
  held.pointer_press = true;
  held.button = GLFW_MOUSE_BUTTON_LEFT;
  KeyboardQueue queue;
  queue.push({E::press(a), 0, 0});
  queue.push({E::typed('a'), 0, 0});
  queue.push({E::release(a), 0, 0});
  queue.push({E::press(b), 0, 0});
  queue.push({E::typed('b'), 0, 0});
  EXPECT_TRUE(queue.holds_keys());
  queue.push(held);
  queue.push({E::release(b), 0, 0});
  EXPECT_TRUE(queue.holds_press(GLFW_MOUSE_BUTTON_LEFT));
  EXPECT_FALSE(queue.holds_press(GLFW_MOUSE_BUTTON_RIGHT));

  std::vector<std::vector<QueuedKeyboardEvent>> frames;
  while (!queue.empty() && frames.size() < 8) frames.push_back(queue.take_frame());
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].size(), 2u);  // a down with its character
  EXPECT_EQ(frames[1].size(), 3u);  // a up, b down with its character
  ASSERT_EQ(frames[2].size(), 1u);
  EXPECT_EQ(frames[2][0].button, GLFW_MOUSE_BUTTON_LEFT);
  EXPECT_TRUE(queue.empty());
  ASSERT_EQ(frames[3].size(), 1u);
  EXPECT_EQ(frames[3][0].event, E::release(b));
  EXPECT_FALSE(queue.holds_press(GLFW_MOUSE_BUTTON_LEFT));

  // A queue of pointer marks alone holds no keys: a press then goes to the toolkit at once.
  QueuedKeyboardEvent marker;
  marker.pointer_press = true;
  queue.push(marker);
  EXPECT_FALSE(queue.holds_keys());
}

TEST(KeyboardQueue, TwentyTapsWithinOneFrameAllComeOutInOrder) {
  std::vector<KeyboardEvent> reports;
  const int keys[] = {GLFW_KEY_A, GLFW_KEY_ENTER, GLFW_KEY_BACKSPACE, GLFW_KEY_TAB, GLFW_KEY_A};
  for (int i = 0; i < 20; ++i) {
    const int key = keys[i % 5];
    reports.push_back(E::press(key));
    if (key == GLFW_KEY_A) reports.push_back(E::typed('a'));
    reports.push_back(E::release(key));
  }
  std::vector<KeyboardEvent> replayed;
  int presses = 0;
  for (const std::vector<KeyboardEvent>& frame : frames_of(reports)) {
    int frame_presses = 0;
    for (const KeyboardEvent& report : frame) frame_presses += report.type == E::Type::kPress ? 1 : 0;
    EXPECT_LE(frame_presses, 1);
    presses += frame_presses;
    replayed.insert(replayed.end(), frame.begin(), frame.end());
  }
  EXPECT_EQ(presses, 20);
  EXPECT_EQ(replayed, reports);
}

// While a text field has the keyboard, plain typing goes in one frame however much of it waits
// (a tool typing or pasting a long text); a command key, a shortcut or a pointer press still
// gets the frames it needs, in order.
TEST(KeyboardQueue, PlainTypingIntoATextFieldGoesInOneFrame) {
  const int a = GLFW_KEY_A, b = GLFW_KEY_B, nine = GLFW_KEY_9, shift = GLFW_KEY_LEFT_SHIFT,
            ctrl = GLFW_KEY_LEFT_CONTROL, backspace = GLFW_KEY_BACKSPACE;
  struct Report {
    KeyboardEvent event;
    int mods = 0;
    bool pointer_press = false;
  };
  const Report pointer{{}, 0, true};
  struct Case {
    const char* name;
    std::vector<Report> reports;
    std::vector<std::vector<KeyboardEvent>> frames;
  };
  std::vector<Report> nines;
  std::vector<KeyboardEvent> nines_typed;
  for (int i = 0; i < 300; ++i) {
    for (const KeyboardEvent& event : {E::press(nine), E::typed('9'), E::release(nine)}) {
      nines.push_back({event});
      nines_typed.push_back(event);
    }
  }
  const Case cases[] = {
      {"three hundred taps of one key", nines, {nines_typed}},
      {"Shift picks capitals within the run",
       {{E::press(shift)}, {E::press(a), GLFW_MOD_SHIFT}, {E::typed('A')}, {E::release(a)}, {E::release(shift)},
        {E::press(b)}, {E::typed('b')}, {E::release(b)}},
       {{E::press(shift), E::press(a), E::typed('A'), E::release(a), E::release(shift), E::press(b), E::typed('b'),
         E::release(b)}}},
      {"a key that types nothing ends the run and gets its own frame",
       {{E::press(a)}, {E::typed('a')}, {E::release(a)}, {E::press(backspace)}, {E::release(backspace)},
        {E::press(b)}, {E::typed('b')}},
       {{E::press(a), E::typed('a'), E::release(a)},
        {E::press(backspace)},
        {E::release(backspace), E::press(b), E::typed('b')}}},
      {"a Control shortcut keeps its frames",
       {{E::press(ctrl)}, {E::press(a), GLFW_MOD_CONTROL}, {E::release(a), GLFW_MOD_CONTROL},
        {E::release(ctrl), GLFW_MOD_CONTROL}, {E::press(b)}, {E::typed('b')}},
       {{E::press(ctrl), E::press(a)}, {E::release(a), E::release(ctrl), E::press(b), E::typed('b')}}},
      {"a letter pressed while Control is held from before is a shortcut",
       {{E::press(a), GLFW_MOD_CONTROL}, {E::release(a), GLFW_MOD_CONTROL}},
       {{E::press(a)}, {E::release(a)}}},
      {"Control let go at once after its letter waits for the frame after the letter's",
       {{E::press(a), GLFW_MOD_CONTROL}, {E::release(ctrl), GLFW_MOD_CONTROL}, {E::release(a)}},
       {{E::press(a)}, {E::release(ctrl), E::release(a)}}},
      {"a pointer press ends the run; the keys after it wait for the frame after its own",
       {{E::press(a)}, {E::typed('a')}, {E::release(a)}, pointer, {E::press(b)}, {E::typed('b')}},
       {{E::press(a), E::typed('a'), E::release(a)}, {}, {E::press(b), E::typed('b')}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyboardQueue queue;
    for (const Report& report : c.reports) {
      QueuedKeyboardEvent queued{report.event, 0, report.mods};
      queued.pointer_press = report.pointer_press;
      queue.push(queued);
    }
    std::vector<std::vector<KeyboardEvent>> frames;
    while (!queue.empty() && frames.size() < 8) {
      std::vector<KeyboardEvent> frame;
      for (const QueuedKeyboardEvent& queued : queue.take_frame(true)) frame.push_back(queued.event);
      frames.push_back(std::move(frame));
    }
    EXPECT_EQ(frames, c.frames);
  }
}

}  // namespace
}  // namespace jx::key_queue_test
