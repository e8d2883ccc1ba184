// Kept apart: Xlib's headers define macros that clash with our own names.
#include "app/button_places.h"

#include <cstdint>
#include <deque>
#include <mutex>

#define GLFW_INCLUDE_NONE
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>
#include <X11/Xlibint.h>

namespace jx {
namespace {

using WireToEvent = Bool (*)(Display*, XEvent*, xEvent*);

struct ButtonEvent {
  unsigned int x_button = 0;
  bool press = false;
  int x = 0;
  int y = 0;
};

// Xlib keeps one converter per event type and display, called with the display locked while
// it reads events: the state is shared, and guarded for the window's own thread reading it.
struct Hook {
  std::mutex mu;
  Display* display = nullptr;
  Window window = 0;
  WireToEvent previous_press = nullptr;
  WireToEvent previous_release = nullptr;
  std::deque<ButtonEvent> seen;
};

Hook& hook() {
  static Hook* state = new Hook;  // converters may run during exit; never destroyed
  return *state;
}

// Events queued but never handed to a callback (another window's filter, a scroll) are dropped
// as later ones are taken; the bound only matters if the window stops reading events.
constexpr size_t kMostHeld = 256;

Bool convert(Display* display, XEvent* event, xEvent* wire) {
  Hook& state = hook();
  const int type = wire->u.u.type & 0x7f;
  WireToEvent previous = nullptr;
  Window window = 0;
  {
    std::lock_guard lock(state.mu);
    previous = type == ButtonPress ? state.previous_press : state.previous_release;
    window = state.display == display ? state.window : 0;
  }
  if (previous == nullptr) return False;
  const Bool converted = previous(display, event, wire);
  if (converted && window != 0 && event->xbutton.window == window) {
    std::lock_guard lock(state.mu);
    if (state.seen.size() >= kMostHeld) state.seen.pop_front();
    state.seen.push_back({event->xbutton.button, type == ButtonPress, event->xbutton.x, event->xbutton.y});
  }
  return converted;
}

// GLFW's numbering of the X buttons it hands its button callback (4 to 7 scroll instead).
unsigned int x_button_of(int button) {
  switch (button) {
    case GLFW_MOUSE_BUTTON_LEFT: return Button1;
    case GLFW_MOUSE_BUTTON_MIDDLE: return Button2;
    case GLFW_MOUSE_BUTTON_RIGHT: return Button3;
    default: return static_cast<unsigned int>(button) + 5;
  }
}

}  // namespace

ButtonPlaces::ButtonPlaces(GLFWwindow* window) {
  Display* display = glfwGetX11Display();
  const Window native = window != nullptr ? glfwGetX11Window(window) : 0;
  if (display == nullptr || native == 0) return;
  window_ = native;
  Hook& state = hook();
  // Xlib calls the converter with the display locked, and it then takes the state's lock: the
  // same order here.
  XLockDisplay(display);
  const WireToEvent press = XESetWireToEvent(display, ButtonPress, &convert);
  const WireToEvent release = XESetWireToEvent(display, ButtonRelease, &convert);
  {
    // The newest window is the one noted, as with the window's other callbacks. A display GLFW
    // opened again gets the converter anew; one that has it already keeps the one before it.
    std::lock_guard lock(state.mu);
    if (press != &convert) state.previous_press = press;
    if (release != &convert) state.previous_release = release;
    state.display = display;
    state.window = native;
    state.seen.clear();
  }
  XUnlockDisplay(display);
}

ButtonPlaces::~ButtonPlaces() {
  if (window_ == 0) return;
  Hook& state = hook();
  std::lock_guard lock(state.mu);
  // The converter stays in place (Xlib may be inside it on another thread's read); it only
  // stops noting events.
  if (state.window != window_) return;
  state.window = 0;
  state.seen.clear();
}

std::optional<ButtonPlaces::Place> ButtonPlaces::take(int button, bool press) {
  Hook& state = hook();
  std::lock_guard lock(state.mu);
  const unsigned int x_button = x_button_of(button);
  for (auto it = state.seen.begin(); it != state.seen.end(); ++it) {
    if (it->x_button != x_button || it->press != press) continue;
    const Place place{static_cast<double>(it->x), static_cast<double>(it->y)};
    state.seen.erase(state.seen.begin(), it + 1);
    return place;
  }
  return std::nullopt;
}

}  // namespace jx
