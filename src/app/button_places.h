#pragma once

#include <optional>

struct GLFWwindow;

namespace jx {

// Where the window system says each button press and release on one window was made.
//
// GLFW's button callback carries no place, so a window that pins a click to the last pointer
// motion it was told of misplaces a press that came without a motion report before it (the
// window system owes none when the pointer reached its place while the window was busy, or
// between two of its reads). The X server puts the place in the button event itself: this
// reads it there as Xlib takes each event off the connection, in the order the callbacks then
// see them. Without an X11 window nothing is known and `take` says so.
class ButtonPlaces {
 public:
  explicit ButtonPlaces(GLFWwindow* window);
  ~ButtonPlaces();
  ButtonPlaces(const ButtonPlaces&) = delete;
  ButtonPlaces& operator=(const ButtonPlaces&) = delete;

  struct Place {
    double x = 0;
    double y = 0;
  };
  // The place of the press (or release) of GLFW button `button` the callback is now handling,
  // in window coordinates; the places of events before it that no callback took are dropped.
  std::optional<Place> take(int button, bool press);

 private:
  unsigned long window_ = 0;  // the X window noted, 0 when none
};

}  // namespace jx
