#include "app/key_queue.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>
#include <utility>

namespace jx {
namespace {

// The one window's queue, for the callbacks (GLFW passes only the window).
GlfwKeyboard* g_keyboard = nullptr;

}  // namespace

std::vector<QueuedKeyboardEvent> KeyboardQueue::take_typing() {
  std::vector<QueuedKeyboardEvent> run;
  constexpr int kCommandMods = GLFW_MOD_CONTROL | GLFW_MOD_ALT | GLFW_MOD_SUPER;
  while (!queue_.empty()) {
    const QueuedKeyboardEvent& front = queue_.front();
    if (front.pointer_press) break;
    const KeyboardEvent& event = front.event;
    if (event.type == KeyboardEvent::Type::kPress) {
      if (event.key == GLFW_KEY_LEFT_SHIFT || event.key == GLFW_KEY_RIGHT_SHIFT) {
        // Shift only picks the characters.
      } else if (is_modifier_key(event.key) || (front.mods & kCommandMods) != 0) {
        break;
      } else if (queue_.size() < 2 || queue_[1].pointer_press ||
                 queue_[1].event.type != KeyboardEvent::Type::kCharacter) {
        break;  // a key that types nothing is a command to the field (Enter, Backspace, arrows)
      }
    }
    run.push_back(front);
    queue_.pop_front();
  }
  return run;
}

std::vector<QueuedKeyboardEvent> KeyboardQueue::take_frame(bool text_field) {
  JX_CHECK_THREAD(ui_thread_);
  if (text_field) {
    std::vector<QueuedKeyboardEvent> typing = take_typing();
    if (!typing.empty()) return typing;
  }
  std::vector<QueuedKeyboardEvent> frame;
  std::vector<int> changed;
  bool keystroke = false;  // a keystroke started in this frame
  bool typing = false;     // characters may still belong to it
  bool key_pressed = false;  // a key other than a modifier went down in this frame
  while (!queue_.empty()) {
    if (queue_.front().pointer_press) {
      if (frame.empty()) {
        if (queue_.front().button >= 0) frame.push_back(queue_.front());
        queue_.pop_front();
      }
      break;
    }
    const KeyboardEvent& event = queue_.front().event;
    if (event.type == KeyboardEvent::Type::kCharacter) {
      if (!typing) {
        if (keystroke) break;
        keystroke = true;
        typing = true;
      }
    } else {
      if (std::find(changed.begin(), changed.end(), event.key) != changed.end()) break;
      // A modifier that changes after the frame's key went down waits for the next frame: the
      // frame shows the key with the modifiers held when it was pressed. (Control let go at
      // once after a 0-ms Ctrl+A, the A and the release taken in one frame, showed a plain A.)
      if (key_pressed && is_modifier_key(event.key)) break;
      if (event.type == KeyboardEvent::Type::kPress && !is_modifier_key(event.key)) {
        if (keystroke) break;
        keystroke = true;
        typing = true;
        key_pressed = true;
      } else if (event.type == KeyboardEvent::Type::kRelease) {
        typing = false;
      }
      changed.push_back(event.key);
    }
    frame.push_back(queue_.front());
    queue_.pop_front();
  }
  return frame;
}

bool KeyboardQueue::holds_press(int button) const {
  JX_CHECK_THREAD(ui_thread_);
  return std::any_of(queue_.begin(), queue_.end(),
                     [button](const QueuedKeyboardEvent& queued) { return queued.button == button; });
}

bool KeyboardQueue::holds_any_press() const {
  JX_CHECK_THREAD(ui_thread_);
  return std::any_of(queue_.begin(), queue_.end(),
                     [](const QueuedKeyboardEvent& queued) { return queued.button >= 0; });
}

bool KeyboardQueue::note_release(int button, double x, double y) {
  JX_CHECK_THREAD(ui_thread_);
  for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
    if (it->button != button) continue;
    if (it->released) return false;
    it->released = true;
    it->release_x = x;
    it->release_y = y;
    return true;
  }
  return false;
}

bool KeyboardQueue::holds_keys() const {
  JX_CHECK_THREAD(ui_thread_);
  return std::any_of(queue_.begin(), queue_.end(), [](const QueuedKeyboardEvent& queued) { return !queued.pointer_press; });
}

GlfwKeyboard::GlfwKeyboard(GLFWwindow* window) : window_(window), places_(window) {
  g_keyboard = this;
  glfwSetKeyCallback(window, &GlfwKeyboard::on_key);
  glfwSetCharCallback(window, &GlfwKeyboard::on_char);
  glfwSetMouseButtonCallback(window, &GlfwKeyboard::on_mouse_button);
  previous_cursor_pos_ = glfwSetCursorPosCallback(window, &GlfwKeyboard::on_cursor_pos);
}

GlfwKeyboard::~GlfwKeyboard() {
  glfwSetKeyCallback(window_, ImGui_ImplGlfw_KeyCallback);
  glfwSetCharCallback(window_, ImGui_ImplGlfw_CharCallback);
  glfwSetMouseButtonCallback(window_, ImGui_ImplGlfw_MouseButtonCallback);
  glfwSetCursorPosCallback(window_, previous_cursor_pos_);
  if (g_keyboard == this) g_keyboard = nullptr;
}

void GlfwKeyboard::on_key(GLFWwindow* window, int key, int scancode, int action, int mods) {
  if (g_keyboard == nullptr || window != g_keyboard->window_) return;
  // Repeats change nothing the toolkit keeps (it repeats held keys itself) and are not sent.
  if (action != GLFW_PRESS && action != GLFW_RELEASE) return;
  const KeyboardEvent event = action == GLFW_PRESS ? KeyboardEvent::press(key) : KeyboardEvent::release(key);
  g_keyboard->queue_.push({event, scancode, mods});
}

void GlfwKeyboard::on_char(GLFWwindow* window, unsigned int codepoint) {
  if (g_keyboard == nullptr || window != g_keyboard->window_) return;
  g_keyboard->queue_.push({KeyboardEvent::typed(static_cast<char32_t>(codepoint)), 0, 0});
}

void GlfwKeyboard::on_cursor_pos(GLFWwindow* window, double x, double y) {
  if (g_keyboard != nullptr && window == g_keyboard->window_) {
    g_keyboard->pointer_known_ = true;
    g_keyboard->pointer_x_ = x;
    g_keyboard->pointer_y_ = y;
    if (g_keyboard->previous_cursor_pos_ != nullptr) g_keyboard->previous_cursor_pos_(window, x, y);
  }
}

void GlfwKeyboard::pointer(double& x, double& y) const {
  if (pointer_known_) {
    x = pointer_x_;
    y = pointer_y_;
  } else {
    glfwGetCursorPos(window_, &x, &y);
  }
}

void GlfwKeyboard::place_of(int button, bool press, double& x, double& y) {
  if (const std::optional<ButtonPlaces::Place> place = places_.take(button, press)) {
    x = place->x;
    y = place->y;
    // The pointer was there then: a later event without a place of its own is nearer to it.
    pointer_known_ = true;
    pointer_x_ = x;
    pointer_y_ = y;
    return;
  }
  pointer(x, y);
}

void GlfwKeyboard::pin_press(int button, double x, double y) {
  press_pin_ = Pin{button, x, y};
  // Its release is seen where it is made, once it is.
  if (release_pin_ && release_pin_->button == button) release_pin_.reset();
}

void GlfwKeyboard::on_mouse_button(GLFWwindow* window, int button, int action, int mods) {
  if (g_keyboard != nullptr && window == g_keyboard->window_ && action == GLFW_RELEASE) {
    double x = 0;
    double y = 0;
    g_keyboard->place_of(button, false, x, y);
    // The release of a press still held goes with it; any other is the next release frame's.
    const bool with_press = g_keyboard->queue_.note_release(button, x, y);
    if (!with_press) g_keyboard->release_pin_ = Pin{button, x, y};
    if (g_keyboard->note_) {
      g_keyboard->note_("release " + std::to_string(button) + " at " + std::to_string(static_cast<int>(x)) + "," +
                        std::to_string(static_cast<int>(y)) + (with_press ? " with its held press" : ""));
    }
  }
  if (g_keyboard != nullptr && window == g_keyboard->window_ && action == GLFW_PRESS) {
    QueuedKeyboardEvent marker;
    marker.pointer_press = true;
    marker.mods = mods;
    g_keyboard->place_of(button, true, marker.x, marker.y);
    // Keys still waiting go first: a click on "添加" right after typing must see the whole text.
    // So does a click not yet shown whole: its press (pinned for the next frame, or held) or its
    // release (the next frame's). Ticking a right and then clicking "接受" on a program that
    // stalled must grant the right.
    // A release needs no holding: the backend reads the buttons' state from the window.
    const bool hold = g_keyboard->queue_.holds_keys() || g_keyboard->queue_.holds_any_press() ||
                      g_keyboard->press_pin_.has_value() || g_keyboard->release_frame_next_;
    if (hold) marker.button = button;
    g_keyboard->queue_.push(marker);
    if (g_keyboard->note_) {
      // Where the server has the pointer now, beside where the last motion report put it.
      double now_x = 0;
      double now_y = 0;
      glfwGetCursorPos(window, &now_x, &now_y);
      g_keyboard->note_("press " + std::to_string(button) + " at " + std::to_string(static_cast<int>(marker.x)) + "," +
                        std::to_string(static_cast<int>(marker.y)) + (hold ? " held" : "") + " (pointer now " +
                        std::to_string(static_cast<int>(now_x)) + "," + std::to_string(static_cast<int>(now_y)) + ")");
    }
    if (hold) return;
    if (button >= 0 && static_cast<size_t>(button) < g_keyboard->passed_on_.size()) g_keyboard->passed_on_[button] = true;
    g_keyboard->pin_press(button, marker.x, marker.y);
  }
  ImGui_ImplGlfw_MouseButtonCallback(window, button, action, mods);
}

bool GlfwKeyboard::feed_frame() {
  fed_.clear();
  // A held press waits while the click before it is still being shown: this frame shows its
  // press or its release.
  if (queue_.front_is_held_press() && (press_pin_ || release_frame_next_)) return true;
  // A text field the last frame left active takes the next run of typing whole.
  const ImGuiContext& context = *ImGui::GetCurrentContext();
  const bool text_field = context.ActiveId != 0 && context.InputTextState.ID == context.ActiveId;
  for (const QueuedKeyboardEvent& queued : queue_.take_frame(text_field)) {
    if (queued.button >= 0) {
      ImGui_ImplGlfw_MouseButtonCallback(window_, queued.button, GLFW_PRESS, queued.mods);
      if (static_cast<size_t>(queued.button) < passed_on_.size()) passed_on_[queued.button] = true;
      press_pin_ = Pin{queued.button, queued.x, queued.y};
      // Its release, if it came while the press waited, keeps its place for the next frame.
      release_pin_.reset();
      if (queued.released) release_pin_ = Pin{queued.button, queued.release_x, queued.release_y};
      continue;
    }
    const KeyboardEvent& event = queued.event;
    if (event.type == KeyboardEvent::Type::kCharacter) {
      ImGui_ImplGlfw_CharCallback(window_, static_cast<unsigned int>(event.character));
    } else {
      ImGui_ImplGlfw_KeyCallback(window_, event.key, queued.scancode,
                                 event.type == KeyboardEvent::Type::kPress ? GLFW_PRESS : GLFW_RELEASE, queued.mods);
    }
    fed_.push_back(event);
  }
  return !queue_.empty();
}

void GlfwKeyboard::hide_held_presses() {
  const std::array<bool, 8> passed_on = std::exchange(passed_on_, {});
  ImGuiIO& io = ImGui::GetIO();
  if (press_pin_) {
    io.MousePos = ImVec2(static_cast<float>(press_pin_->x), static_cast<float>(press_pin_->y));
    release_frame_next_ = true;
  } else if (release_frame_next_) {
    release_frame_next_ = false;
    // A button still held is the user's drag from where the pointer is now, unless it is down
    // for a later press that waits.
    if (release_pin_ &&
        (queue_.holds_press(release_pin_->button) || glfwGetMouseButton(window_, release_pin_->button) != GLFW_PRESS)) {
      io.MousePos = ImVec2(static_cast<float>(release_pin_->x), static_cast<float>(release_pin_->y));
    }
    release_pin_.reset();
  }
  press_pin_.reset();
  if (queue_.empty()) return;
  for (int button = 0; button < IM_ARRAYSIZE(io.MouseDown); ++button) {
    const bool shown = static_cast<size_t>(button) < passed_on.size() && passed_on[button];
    if (!shown && queue_.holds_press(button)) io.MouseDown[button] = false;
  }
}

std::vector<KeyboardEvent> GlfwKeyboard::take_frame_events() { return std::exchange(fed_, {}); }

}  // namespace jx
