#pragma once
// A private Xvfb display and the real program started on it with its own data and runtime
// folders, for end-to-end tests. Everything is stopped when the objects go away.

#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/rect.h"
#include "support/eventually.h"
#include "support/test_env.h"
#include "support/xvfb.h"

// Xlib last: its macros (Status) would hide names of the headers above.
#include <X11/Xlib.h>

namespace jx::testing {

// A private Xvfb of 1280 × 800, or of the size given (support/xvfb.h), and the test's own
// connection to it.
class XDisplayServer {
 public:
  explicit XDisplayServer(int width = 1280, int height = 800);
  ~XDisplayServer();
  XDisplayServer(const XDisplayServer&) = delete;
  XDisplayServer& operator=(const XDisplayServer&) = delete;
  bool ok() const { return display_ != nullptr; }
  // Why the server is not usable ("" when it is).
  const std::string& error() const { return error_; }
  // True when the machine has no Xvfb at all (the test is skipped rather than failed).
  bool not_installed() const { return not_installed_; }
  const std::string& name() const { return server_->display(); }
  pid_t server_pid() const { return server_->pid(); }
  Display* display() const { return display_; }

 private:
  std::unique_ptr<Xvfb> server_;
  Display* display_ = nullptr;
  std::string error_;
  bool not_installed_ = false;
};

// How a program instance is started beyond its display and home.
struct ProgramStart {
  std::filesystem::path program;  // empty: the program under test
  std::vector<std::string> args;
  // Extra environment, as NAME=VALUE.
  std::vector<std::string> environment;
  // A network namespace (an open /proc/<pid>/ns/net) the program runs in; -1: the caller's.
  int network_namespace_fd = -1;
  // A command (looked up on PATH) that gets the program's path and `args` after its own
  // arguments and must end by executing them in its own process; empty: none.
  std::vector<std::string> wrapper;
};

class ProgramInstance {
 public:
  // Starts the program on `display` (none when empty) with LOCALAPPDATA and XDG_RUNTIME_DIR under `home`. A
  // non-empty `wrapper` is a command (looked up on PATH) that gets the program's path and
  // `args` after its own arguments and must end by executing them in its own process.
  ProgramInstance(const std::string& display, const std::filesystem::path& home,
                  const std::vector<std::string>& args = {}, const std::vector<std::string>& wrapper = {});
  ProgramInstance(const std::string& display, const std::filesystem::path& home, const ProgramStart& start);
  ~ProgramInstance();
  // Waits up to `timeout_ms` for the process to end; its exit code, or none.
  std::optional<int> wait_exit(int timeout_ms);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// The start-up log and the audit log under `home` ("" when missing).
std::string startup_log(const std::filesystem::path& home);
std::string audit_log(const std::filesystem::path& home);

// Waits until `text` appears in the start-up log.
bool wait_for_log(const std::filesystem::path& home, const std::string& text, int timeout_ms = kGenerousWaitMs);

// The program's top-level window (a mapped 1000 × 660 window), or 0; waits up to `timeout_ms`
// for it (0: one look).
Window find_program_window(Display* display, int timeout_ms = kGenerousWaitMs);

// The program window (1000 × 660) of the process `pid`, by its _NET_WM_PID, or 0; for several
// instances on one display.
Window find_program_window_of(Display* display, pid_t pid, int timeout_ms = kGenerousWaitMs);

// The pixels (0xRRGGBB) of the window as the root window shows them, row by row, limited to
// `part` (in window coordinates) when given; empty when nothing can be read.
std::vector<uint32_t> window_pixels(Display* display, Window window, std::optional<PixelRect> part = {});
// Waits until the window shows a settled picture: not one uniform colour (a window the program
// has not drawn yet is black) and the same in two readings in a row. True when it did.
bool wait_for_settled_window(Display* display, Window window, std::optional<PixelRect> part = {},
                             int timeout_ms = kGenerousWaitMs);
// Waits until the window's picture (its `part`, when given) differs from `before`, read the same
// way, in at least `min_changed_share` of its pixels, and has settled again.
bool wait_for_window_change(Display* display, Window window, const std::vector<uint32_t>& before,
                            std::optional<PixelRect> part = {}, double min_changed_share = 0.0,
                            int timeout_ms = kGenerousWaitMs);

// Asks `window` to close as a window manager's close button would (WM_DELETE_WINDOW).
void send_window_close(Display* display, Window window);

// Moves the pointer to (x, y) of the root window.
void move_pointer(Display* display, int x, int y);
// Moves the pointer to (x, y) of the root window and clicks the left button.
void click_at(Display* display, int x, int y);

// Types `text` (ASCII) with XTest key events into the focused window.
void type_text(Display* display, const std::string& text);
void press_key(Display* display, unsigned long keysym);
// Holds the key of `keysym` down until `done` holds (or the generous wait ends), then releases
// it: a frame sees only a key held across it. True when `done` held. The display's key repeat is
// off meanwhile: a key held as long as a loaded machine makes the wait would otherwise repeat,
// and each repeat is a keystroke of its own (a second Enter in a field that connects, say).
bool hold_key_until(Display* display, unsigned long keysym, const std::function<bool()>& done);

// Number of root-window pixels of `display` within `rect` close to pure red; the bounding box of
// those pixels is stored in `box` (x0, y0, x1, y1) when there are any.
int count_red_pixels(Display* display, int x, int y, int width, int height, int box[4]);

// A window filled with `pixel` at the given place, mapped and flushed; selects button and key
// presses so that a test can see injected input.
Window create_filled_window(Display* display, int x, int y, int width, int height, unsigned long pixel);

// The CLIPBOARD selection of `display` as UTF-8 text ("" when nobody owns it in time).
std::string read_clipboard(Display* display, int timeout_ms);

// One TCP socket that process `pid` holds, as its network namespace's /proc tables list it.
struct ProcessTcpSocket {
  std::string state;  // the kernel's state code: "0A" listening, "01" established, "08" closing
  uint16_t local_port = 0;
  std::string inode;
};
// Every TCP socket (IPv4 and IPv6) that process `pid` holds open.
std::vector<ProcessTcpSocket> process_tcp_sockets(pid_t pid);

// The data port the program under `home` reported ready in its start-up log ("" when none).
std::string data_port_from_log(const std::filesystem::path& home);
// Clicks the copy button beside the remote-control page's one-time password of the program
// under `home`, as the user would to pass it on; the copied password, or "" when the clipboard
// got none in time.
std::string copy_one_time_password(Display* display, Window window, const std::filesystem::path& home);
// On the remote-control page of `window` (the program under `home`): types `address` into the
// connect field, confirms, waits for the password dialog and types `password` into it (the
// dialog's "连接" is left to the caller, see `confirm_password_dialog`). False when a field or
// the dialog did not show.
bool enter_address_and_password(Display* display, Window window, const std::filesystem::path& home,
                                const std::string& address, const std::string& password);
// Once the password dialog shows and has settled, clicks its password field and waits until
// the picture settled again: keys typed then reach the field. False when it did not show.
bool focus_password_field(Display* display, Window window, const std::filesystem::path& home);
// Clicks the password dialog's "连接" once the dialog shows. False when it did not.
bool confirm_password_dialog(Display* display, Window window, const std::filesystem::path& home);

// Puts `dir` first on PATH for the scope, so that programs started meanwhile find stand-ins
// there (a scripted file dialog, say) before the real ones.
class ScopedPathFront {
 public:
  explicit ScopedPathFront(const std::filesystem::path& dir) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    setenv("PATH", (dir.string() + ":" + old_).c_str(), 1);
  }
  ~ScopedPathFront() { setenv("PATH", old_.c_str(), 1); }
  ScopedPathFront(const ScopedPathFront&) = delete;
  ScopedPathFront& operator=(const ScopedPathFront&) = delete;

 private:
  std::string old_;
};

// --- Windows sized to the screen, scrolling and single pixels ---
// Moves `window` to the screen's top-left corner and sizes it to the whole screen (no window
// manager runs, so the request is taken as given); waits until the window has that size, its
// far corner is drawn (not black) and the picture has settled. False when it did not in time.
bool fill_screen_with_window(Display* display, Window window, int timeout_ms = kGenerousWaitMs);
// Turns the pointer's wheel at (x, y) of the root window by `notches` (negative: up, towards
// the top of a page; positive: down), one notch per event.
void turn_wheel(Display* display, int x, int y, int notches);
// The pixel (0xRRGGBB) at (x, y) of `window`, 0 when it cannot be read.
uint32_t window_pixel(Display* display, Window window, int x, int y);

// --- Items found by their label ---
// Every program a test starts writes its item map (app/item_map.h) to `item_map_path(home)`:
// where each labelled click target and each painted text of its latest frame sits, in window
// pixels. Tests find buttons, rows and lines by label through it, never by a place or a colour.
struct MappedItem {
  bool is_text = false;  // a painted text; otherwise a noted click target
  std::string name;
  PixelRect rect;
  PixelRect visible;  // the part its clipping let show; empty when scrolled out
};
struct ItemMap {
  unsigned long number = 0;  // the program's count of maps written; 0: none yet
  std::vector<MappedItem> items;
  // The last click target named `name` with a visible part, else the last such text; null.
  const MappedItem* find(std::string_view name) const;
  // The same, visible or not.
  const MappedItem* find_any(std::string_view name) const;
  // True when a visible item or text has a name that starts with `prefix`.
  bool shows_prefix(std::string_view prefix) const;
  // The last visible item or text whose name starts with `prefix`; null.
  const MappedItem* find_prefix(std::string_view prefix) const;
};
std::filesystem::path item_map_path(const std::filesystem::path& home);
ItemMap read_item_map(const std::filesystem::path& home);
// True when the start-up log `log`, from `from` on, shows the ordered exit's end: its threads
// waited for, or the watchdog ending the process after its time (as a loaded machine or a
// sanitizer build may need), which the watchdog says.
bool exit_ran_to_its_end(const std::string& log, size_t from = 0);
// The last `lines` lines of the program's input journal (its button reports and what each frame
// made of them), for a failure message about a click.
std::string input_journal(const std::filesystem::path& home, size_t lines = 40);
// The map a line per item or text, with its place and visible part, for a failure message.
std::string item_map_lines(const ItemMap& map);
// Waits until the latest frame shows `name` (a visible part); its visible part, or none.
std::optional<PixelRect> wait_for_item(const std::filesystem::path& home, std::string_view name,
                                       int timeout_ms = kGenerousWaitMs);
// Waits until a map written after `number` satisfies `accept`. True when one did.
bool wait_for_map(const std::filesystem::path& home, unsigned long number,
                  const std::function<bool(const ItemMap&)>& accept, int timeout_ms = kGenerousWaitMs);
// The window's point (x, y) on the root window.
std::pair<int, int> window_to_root(Display* display, Window window, int x, int y);
// Waits for `name` to show in `window` of the program under `home`; the middle of its visible
// part on the root window, or none when it did not show.
std::optional<std::pair<int, int>> item_centre(Display* display, Window window, const std::filesystem::path& home,
                                               std::string_view name);
// Waits for `name` to show in `window` of the program under `home`, then clicks the middle of
// its visible part. False when it did not show.
bool click_item(Display* display, Window window, const std::filesystem::path& home, std::string_view name);
// Clicks the item named `name` and waits until `taken` holds. A viewer's first click on its
// session's bar was seen not taken on a heavily loaded machine (its cause is not yet found): when
// `taken` does not hold within 10 s the item is clicked once more. True when `taken` held.
bool click_item_until(Display* display, Window window, const std::filesystem::path& home, std::string_view name,
                      const std::function<bool()>& taken);
// Where the pointer rests between clicks, in window pixels: an empty part of the wide window's
// side panel, where nothing shows a hover.
inline constexpr int kPointerRestX = 100;
inline constexpr int kPointerRestY = 420;
// Moves the pointer to the resting place of `window`.
void rest_pointer(Display* display, Window window);
// Clicks the middle of `name` once it shows and waits for the picture to change; then rests the
// pointer (so that no hover colour stays) and waits for the picture to settle. The pointer moves
// only after the change: a release and a move taken in one frame would lose the click. False
// when the item did not show or nothing changed.
bool click_item_and_settle(Display* display, Window window, const std::filesystem::path& home, std::string_view name);
// Rests the pointer on `name` until its picture settles, clicks it and waits until its picture
// changed (a box ticked, a switch turned): the next click then cannot fall into the same frame.
// False when the item did not show or did not change.
bool click_item_and_wait_for_change(Display* display, Window window, const std::filesystem::path& home,
                                    std::string_view name);
// Switches the theme of the program under `home` with the title bar's button and waits until
// the window's colours changed and settled again, the pointer resting. The pointer moves on only
// after the click took effect: a release and a move in one frame would put the click where the
// pointer went. False when the button did not show or the colours did not change.
bool switch_theme(Display* display, Window window, const std::filesystem::path& home);
// Number of pixels close to pure red within the visible part of `name` in the latest map of
// the program under `home` (a picture whose colour is what the test looks for, found by its
// place in the map); 0 when the item is not shown. `box` as for `count_red_pixels`, in root
// coordinates.
int count_red_pixels_in_item(Display* display, Window window, const std::filesystem::path& home,
                             std::string_view name, int box[4]);
// Turns the wheel at (wheel_x, wheel_y) of `window`, one notch at a time, towards `name` until
// the item shows whole within the window and `margin` pixels away from its top and bottom edge.
// False when it did not (not drawn at all, or the page stopped moving).
bool scroll_item_into_view(Display* display, Window window, const std::filesystem::path& home, std::string_view name,
                           int wheel_x, int wheel_y, int margin = 40);

// `import -window root` into the artefact folder; returns the file's path.
std::filesystem::path screenshot(const std::string& display, const std::string& file_name);

}  // namespace jx::testing
