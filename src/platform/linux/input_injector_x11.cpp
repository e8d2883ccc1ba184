/*
 * Turns pointer, button, wheel, key and text calls into XTest events on one X connection. A call
 * first checks that the connection is alive, and flushed() then sends the events out and turns the
 * outcome into a Status. Keys and characters become a keysym and then a key code; where the
 * keyboard map has no fitting code, bind_spare() rewrites an unused one. That bookkeeping has no
 * lock of its own.
 */
#include "platform/linux/input_injector_x11.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "platform/linux/keymap_x11.h"
#include "platform/linux/x11_display.h"

namespace jx {
namespace {

// The keyboard map belongs to the whole server, so other programs see the spare bindings too until
// the destructor clears them.
class X11Injector final : public InputInjector {
 public:
  explicit X11Injector(x11::DisplayPtr display) : display_(std::move(display)) { find_spare_keycodes(); }

  ~X11Injector() override {
    Display* d = display_.get();
    if (x11::connection_lost(d)) return;
    // These codes had no symbols when they were collected, so clearing them restores the map.
    // XSync waits until the server has done so before the connection closes.
    for (int code : spare_) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(d, code, 2, none, 1);
    }
    XSync(d, False);
  }

  ScreenBounds screen_bounds() override {
    int w = 0, h = 0;
    if (x11::connection_lost(display_.get()) || !x11::root_size(display_.get(), w, h)) return {};
    return {0, 0, w, h};
  }

  // A pointer already at the place is left alone, so that a click carries no motion between
  // its press and release.
  Status move_pointer(int32_t screen_x, int32_t screen_y) override {
    Display* d = display_.get();
    if (x11::connection_lost(d)) return Error(x11::kConnectionLostError);
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    // XQueryPointer returns False when the pointer is on another screen; the motion is then sent
    // whatever the coordinates say.
    if (XQueryPointer(d, DefaultRootWindow(d), &root, &child, &root_x, &root_y, &win_x, &win_y, &mask) &&
        root_x == screen_x && root_y == screen_y) {
      return Ok{};
    }
    return flushed(XTestFakeMotionEvent(display_.get(), DefaultScreen(display_.get()), screen_x, screen_y, CurrentTime));
  }

  Status press_button(PointerButton button, bool down) override {
    if (x11::connection_lost(display_.get())) return Error(x11::kConnectionLostError);
    unsigned int x_button = 1;
    if (button == PointerButton::kRight) x_button = 3;
    if (button == PointerButton::kMiddle) x_button = 2;
    return flushed(XTestFakeButtonEvent(display_.get(), x_button, down ? True : False, CurrentTime));
  }

  Status turn_wheel(int32_t notches) override {
    if (x11::connection_lost(display_.get())) return Error(x11::kConnectionLostError);
    const unsigned int x_button = notches > 0 ? 4 : 5;
    int sent = 1;
    // A value of -3 sends three press and release pairs of button 5. Zero sends nothing and
    // succeeds, because sent starts at 1; the first failure ends the loop.
    for (int32_t i = 0; i < std::abs(notches) && sent; ++i) {
      sent = XTestFakeButtonEvent(display_.get(), x_button, True, CurrentTime) &&
             XTestFakeButtonEvent(display_.get(), x_button, False, CurrentTime);
    }
    return flushed(sent);
  }

  Status press_key(uint16_t virtual_key, bool down) override {
    if (x11::connection_lost(display_.get())) return Error(x11::kConnectionLostError);
    const KeySym keysym = x11::virtual_key_to_keysym(virtual_key);
    if (keysym == 0) return Ok{};  // a key this system has no counterpart for is dropped
    KeyCode code = XKeysymToKeycode(display_.get(), keysym);
    // A release finds the code of its press through bound_, as long as that spare has not been
    // rebound in between.
    if (code == 0) code = bind_spare(keysym);
    if (code == 0) return Ok{};
    return flushed(XTestFakeKeyEvent(display_.get(), code, down ? True : False, CurrentTime));
  }

  Status type_text(std::string_view text) override {
    if (x11::connection_lost(display_.get())) return Error(x11::kConnectionLostError);
    size_t pos = 0;
    char32_t previous = 0;
    while (pos < text.size()) {
      const char32_t c = next_code_point(text, pos);
      const bool crlf_tail = previous == U'\r' && c == U'\n';
      previous = c;
      // "a\r\nb" types a, Return, b; a lone CR or LF still gives its own Return.
      if (crlf_tail) continue;
      const KeySym keysym = x11::character_to_keysym(c);
      if (keysym == 0) continue;
      const KeyCode code = keycode_for_character(keysym);
      if (code == 0) continue;
      // Flushed per character, so after a failure the characters before it have already been sent.
      JX_TRY(flushed(XTestFakeKeyEvent(display_.get(), code, True, CurrentTime) &&
                     XTestFakeKeyEvent(display_.get(), code, False, CurrentTime)));
    }
    return Ok{};
  }

 private:
  // The connection is checked after the flush, since the flush itself may discover the loss, and
  // that error takes precedence over a failed XTest call.
  Status flushed(int sent) {
    XFlush(display_.get());
    if (x11::connection_lost(display_.get())) return Error(x11::kConnectionLostError);
    return sent ? Status(Ok{}) : Status(Error(kXTestFailedError));
  }

  // A key code that types `keysym` without modifiers: one whose first symbol it is, else a
  // spare one bound to it.
  KeyCode keycode_for_character(KeySym keysym) {
    const KeyCode code = XKeysymToKeycode(display_.get(), keysym);
    // The lookup also finds symbols that need Shift: 'A' usually leads to the key whose first
    // symbol is 'a'. Pressed alone it would type 'a', so 'A' goes to a spare code.
    if (code != 0 && XkbKeycodeToKeysym(display_.get(), code, 0, 0) == keysym) return code;
    return bind_spare(keysym);
  }

  KeyCode bind_spare(KeySym keysym) {
    if (auto it = bound_.find(keysym); it != bound_.end()) return it->second;
    if (spare_.empty()) return 0;
    const int code = spare_[next_spare_];
    next_spare_ = (next_spare_ + 1) % spare_.size();
    // The code's former symbol must be forgotten, or a later lookup would return a code that now
    // types something else. With two spares, the third new symbol takes over the code of the
    // first.
    std::erase_if(bound_, [code](const auto& entry) { return entry.second == code; });
    KeySym both[2] = {keysym, keysym};  // the same symbol with and without shift
    XChangeKeyboardMapping(display_.get(), code, 2, both, 1);
    // Waits until the server has the new mapping before the caller sends the key.
    XSync(display_.get(), False);
    bound_[keysym] = static_cast<KeyCode>(code);
    return static_cast<KeyCode>(code);
  }

  void find_spare_keycodes() {
    Display* d = display_.get();
    int min_code = 0, max_code = 0, per_code = 0;
    XDisplayKeycodes(d, &min_code, &max_code);
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
    // spare_ then stays empty, and bind_spare answers 0.
    if (map == nullptr) return;
    // Codes from the top down: low codes are the ones real keyboards use.
    for (int code = max_code; code >= min_code; --code) {
      // The map is flat, with per_code symbols for each code: if min_code is 8 and per_code is 7,
      // code 10 starts at index 14.
      const KeySym* syms = map + static_cast<size_t>(code - min_code) * per_code;
      if (std::all_of(syms, syms + per_code, [](KeySym s) { return s == NoSymbol; })) spare_.push_back(code);
    }
    XFree(map);
  }

  x11::DisplayPtr display_;
  std::vector<int> spare_;
  size_t next_spare_ = 0;
  std::unordered_map<KeySym, KeyCode> bound_;
};

}  // namespace

Result<std::unique_ptr<InputInjector>> create_x11_injector(const std::string& display) {
  JX_ASSIGN_OR_RETURN(x11::DisplayPtr d, x11::open_display(display));
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // Checked before construction, so an injector exists only where the server offers XTest.
  if (!XTestQueryExtension(d.get(), &event_base, &error_base, &major, &minor)) return Error(kXTestMissingError);
  return std::unique_ptr<InputInjector>(new X11Injector(std::move(d)));
}

}  // namespace jx
