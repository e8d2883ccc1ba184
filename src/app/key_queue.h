#pragma once
// Keys and characters as the window system reports them, queued from GLFW's callbacks so that no
// press or release is lost between frames. The toolkit (Dear ImGui 1.86) reads keys as a per-frame
// "down" state: a key pressed and released between two frames would never be seen down, neither
// by the program's own fields and tabs nor by the remote session. So every report waits in the
// program's queue, and each frame hands the toolkit the next run of reports in which no key changes
// twice and at most one keystroke (a key going down, with the characters it typed) happens; the
// rest waits for the next frame, which the caller asks for at once. The session view gets exactly
// the reports its frame handed the toolkit, in order.
//
// UI thread only: GLFW calls the callbacks from its event functions on that thread.

#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "app/button_places.h"
#include "base/thread_checker.h"
#include "views/key_map.h"

struct GLFWwindow;

namespace jx {

// One report with what the toolkit's GLFW backend needs to replay it.
struct QueuedKeyboardEvent {
  KeyboardEvent event;
  int scancode = 0;
  int mods = 0;
  // Not a key: a mouse button went down here. The toolkit sees the press in the next frame by
  // its own way; the keys after it wait for the frame after that, so that a field the press
  // focuses gets them and not the field focused before.
  bool pointer_press = false;
  // A mouse button that went down while keys still waited: it is handed to the toolkit in its
  // turn, after them, so that a click on a button sees all the text typed before it. -1: none.
  int button = -1;
  // Where the pointer was in the window when that press was made.
  double x = 0;
  double y = 0;
  // Whether the held press was released while it waited, and where.
  bool released = false;
  double release_x = 0;
  double release_y = 0;
};

// The queue and the rule that cuts it into frames; no GLFW or toolkit state.
class KeyboardQueue {
 public:
  void push(const QueuedKeyboardEvent& event) {
    JX_CHECK_THREAD(ui_thread_);
    queue_.push_back(event);
  }
  // Takes the reports for the next frame from the front: everything up to (not including) the
  // first report of a key that already changed in this run, or the start of a second keystroke
  // (a key other than a modifier going down, or characters after a release or a keystroke of
  // their own), or a pointer press: a press that comes first is taken with nothing after it.
  // Empty when the queue is, or when it held only a pointer press. A held button press that comes
  // first is the frame's only report.
  // While a text field has the keyboard (`text_field`), a run of plain typing at the front goes
  // in one frame: characters, the presses that typed them (no Control, Alt or Super held), key
  // releases and Shift. A field takes characters from the toolkit's own queue, several a frame,
  // and none of those keys means anything to it while down, so a tool that types or pastes many
  // characters at once (a password manager's auto-type) is not slowed to one key a frame. The
  // first report of anything else (a command key, a shortcut, a pointer press) ends the run.
  std::vector<QueuedKeyboardEvent> take_frame(bool text_field = false);
  // True while a held press of `button` waits in the queue.
  bool holds_press(int button) const;
  // True while a held press of any button waits in the queue.
  bool holds_any_press() const;
  // True when the next report is a held press.
  bool front_is_held_press() const {
    JX_CHECK_THREAD(ui_thread_);
    return !queue_.empty() && queue_.front().button >= 0;
  }
  // Notes a release of `button` at (x, y) on the last held press of it not yet released. False
  // when no held press waits for its release.
  bool note_release(int button, double x, double y);
  // True while a key or character report waits in the queue.
  bool holds_keys() const;
  bool empty() const {
    JX_CHECK_THREAD(ui_thread_);
    return queue_.empty();
  }
  size_t size() const {
    JX_CHECK_THREAD(ui_thread_);
    return queue_.size();
  }

 private:
  // The run of plain typing at the front of the queue, taken out; empty when the front is
  // anything else.
  std::vector<QueuedKeyboardEvent> take_typing();

  ThreadChecker ui_thread_;  // binds to the first thread that queues or takes
  std::deque<QueuedKeyboardEvent> queue_;
};

// The queue on the program's window: installs its own key, character and mouse button callbacks
// (the last marks presses in the queue and passes them on at once, or holds them while keys wait
// or while an earlier click has not yet been shown whole: the toolkit sees one button state a
// frame, so a click needs a frame for its press and one for its release, and a second press
// within those frames, as when a stalled program takes two clicks in one batch of events, would
// hide the first click)
// in place of
// the toolkit backend's (which must have installed its callbacks first) and replays the reports
// through the backend's callbacks at the start of each frame. One per window; restores the
// backend's callbacks when it goes.
class GlfwKeyboard {
 public:
  explicit GlfwKeyboard(GLFWwindow* window);
  ~GlfwKeyboard();
  GlfwKeyboard(const GlfwKeyboard&) = delete;
  GlfwKeyboard& operator=(const GlfwKeyboard&) = delete;

  // Before the toolkit's new frame: hands it the next frame's reports. True when more wait, and
  // the caller should draw the next frame at once.
  bool feed_frame();
  // After the toolkit backend's new frame: a button whose press still waits in the queue is shown
  // up (the backend also reads the buttons' state from the window itself). The backend reads
  // the pointer as it is when the frame starts; a press this frame shows, and a release the next
  // one shows, are seen where they were made instead: a click counts where it was made, however
  // late its frame comes or however long it waited behind keys.
  void hide_held_presses();
  // The reports the last `feed_frame` handed the toolkit (then empty until the next one).
  std::vector<KeyboardEvent> take_frame_events();
  // Where each button report is noted as it comes (the test's input journal); none by default.
  void set_input_note(std::function<void(std::string_view)> note) { note_ = std::move(note); }

 private:
  static void on_key(GLFWwindow* window, int key, int scancode, int action, int mods);
  static void on_char(GLFWwindow* window, unsigned int codepoint);
  static void on_mouse_button(GLFWwindow* window, int button, int action, int mods);
  static void on_cursor_pos(GLFWwindow* window, double x, double y);
  // The pointer at the latest motion reported to the window (at the window's events, not now).
  void pointer(double& x, double& y) const;
  // Where the button event being handled was made: from the event, else the latest motion.
  void place_of(int button, bool press, double& x, double& y);
  // The next frame shows a press of `button` made at (x, y).
  void pin_press(int button, double x, double y);

  GLFWwindow* window_;
  // Where the window system says each button event was made.
  ButtonPlaces places_;
  KeyboardQueue queue_;
  std::vector<KeyboardEvent> fed_;
  // Buttons whose press went to the toolkit at once since the last frame: their press shows.
  std::array<bool, 8> passed_on_{};
  void (*previous_cursor_pos_)(GLFWwindow*, double, double) = nullptr;
  bool pointer_known_ = false;
  double pointer_x_ = 0;
  double pointer_y_ = 0;
  // A press the next frame shows, then its release in the frame after.
  struct Pin {
    int button = -1;
    double x = 0;
    double y = 0;
  };
  std::optional<Pin> press_pin_;
  std::optional<Pin> release_pin_;
  bool release_frame_next_ = false;
  std::function<void(std::string_view)> note_;
};

}  // namespace jx
