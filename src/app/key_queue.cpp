#include "app/key_queue.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>

#include <algorithm>
#include <utility>

namespace jx {
namespace {

// The one window's queue, for the callbacks (GLFW passes only the window).
GlfwKeyboard* g_keyboard = nullptr;

}  // namespace

std::vector<QueuedKeyboardEvent> KeyboardQueue::take_frame() {
  std::vector<QueuedKeyboardEvent> frame;
  std::vector<int> changed;
  bool keystroke = false;  // a keystroke started in this frame
  bool typing = false;     // characters may still belong to it
  while (!queue_.empty()) {
    if (queue_.front().pointer_press) {
      if (frame.empty()) queue_.pop_front();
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
      if (event.type == KeyboardEvent::Type::kPress && !is_modifier_key(event.key)) {
        if (keystroke) break;
        keystroke = true;
        typing = true;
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

GlfwKeyboard::GlfwKeyboard(GLFWwindow* window) : window_(window) {
  g_keyboard = this;
  glfwSetKeyCallback(window, &GlfwKeyboard::on_key);
  glfwSetCharCallback(window, &GlfwKeyboard::on_char);
  glfwSetMouseButtonCallback(window, &GlfwKeyboard::on_mouse_button);
}

GlfwKeyboard::~GlfwKeyboard() {
  glfwSetKeyCallback(window_, ImGui_ImplGlfw_KeyCallback);
  glfwSetCharCallback(window_, ImGui_ImplGlfw_CharCallback);
  glfwSetMouseButtonCallback(window_, ImGui_ImplGlfw_MouseButtonCallback);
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

void GlfwKeyboard::on_mouse_button(GLFWwindow* window, int button, int action, int mods) {
  if (g_keyboard != nullptr && window == g_keyboard->window_ && action == GLFW_PRESS) {
    QueuedKeyboardEvent marker;
    marker.pointer_press = true;
    g_keyboard->queue_.push(marker);
  }
  ImGui_ImplGlfw_MouseButtonCallback(window, button, action, mods);
}

bool GlfwKeyboard::feed_frame() {
  fed_.clear();
  for (const QueuedKeyboardEvent& queued : queue_.take_frame()) {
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

std::vector<KeyboardEvent> GlfwKeyboard::take_frame_events() { return std::exchange(fed_, {}); }

}  // namespace jx
