/*
 * Runs the real program on a private X server and plays its user: it starts both as child
 * processes, injects pointer, wheel and key events through XTest, and reads back what the program
 * leaves behind. Three sources carry the results: pixels read from the screen, log files below the
 * test's home folder, and the item map, a text file that gives the name and rectangles of what the
 * window shows. Input helpers look an item up in the map, turn its window coordinates into root
 * coordinates and click there. The program draws in its own time, so nearly every step polls until
 * a deadline, and input should follow a settled picture. Shared state is the home folder, which
 * ties a started program to the files the helpers read, and the process-wide Xlib error handler.
 */
#include "program_under_x.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

namespace jx::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The pixels of `image` (0xRRGGBB), row by row. Xvfb's images of a 24-bit screen hold one
// 32-bit word per pixel in this machine's byte order: those words are read directly, which is
// many times faster than a call of XGetPixel per pixel; other layouts go through XGetPixel.
std::vector<uint32_t> image_pixels(XImage* image) {
  const int width = image->width;
  const int height = image->height;
  std::vector<uint32_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height));
  // The direct copy needs all of these at once; a screen with the red and blue masks swapped, for
  // example, would otherwise yield words in the wrong channel order.
  const bool native_words = image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
                            image->red_mask == 0xFF0000 && image->green_mask == 0xFF00 && image->blue_mask == 0xFF;
  for (int row = 0; row < height; ++row) {
    uint32_t* out = pixels.data() + static_cast<size_t>(row) * static_cast<size_t>(width);
    if (native_words) {
      // Rows are found by the image's own stride, because bytes_per_line may include padding after
      // the last pixel.
      const char* line = image->data + static_cast<std::ptrdiff_t>(row) * image->bytes_per_line;
      std::memcpy(out, line, static_cast<size_t>(width) * sizeof(uint32_t));
      // The top byte of a 32-bit word holds no colour. It is cleared so that two readings of the
      // same picture compare equal and both branches give the same values.
      for (int column = 0; column < width; ++column) out[column] &= 0xFFFFFF;
    } else {
      for (int column = 0; column < width; ++column) {
        out[column] = static_cast<uint32_t>(XGetPixel(image, column, row) & 0xFFFFFF);
      }
    }
  }
  return pixels;
}


// Gives the content of the first file of that name at any depth below `home`. A folder that does
// not exist yet makes the iterator start at its end, so the result is empty and callers can poll
// before the program has written anything.
std::string find_and_read(const std::filesystem::path& home, const std::string& file_name) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(home, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().filename() == file_name) return read_text(it->path());
  }
  return "";
}

// A window that goes away while the test reads it (the program makes and drops helper windows
// while it starts and ends) fails that reading, which the caller sees; Xlib's default handling,
// which ends the whole test process at once, is kept for every other error.
XErrorHandler g_default_x_errors = nullptr;
int tolerate_vanished_windows(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow || error->error_code == BadDrawable) return 0;
  return g_default_x_errors != nullptr ? g_default_x_errors(display, error) : 0;
}

}  // namespace

XDisplayServer::XDisplayServer(int width, int height) {
  // The handler is process-wide and must be installed just once. A second installation would get
  // tolerate_vanished_windows back as the previous handler, and forwarding an error to it would
  // then recurse without end.
  static const bool installed = [] {
    g_default_x_errors = XSetErrorHandler(tolerate_vanished_windows);
    return true;
  }();
  (void)installed;
  Result<std::unique_ptr<Xvfb>> started = Xvfb::start(width, height);
  if (!started.ok()) {
    error_ = started.error().text;
    // A missing server program is kept apart from one that failed to start, so that a test can
    // skip on the first and fail on the second.
    not_installed_ = started.error().kind == ErrorKind::kNotFound;
    return;
  }
  server_ = std::move(started).value();
  display_ = XOpenDisplay(server_->display().c_str());
  if (display_ == nullptr) error_ = "cannot open display " + server_->display();
}

// The body runs before the members are destroyed, so the connection is closed while server_ still
// exists.
XDisplayServer::~XDisplayServer() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

// The short form for the usual case: the empty program path selects JX_PROGRAM_PATH, and -1 keeps
// the child in the test's own network namespace.
ProgramInstance::ProgramInstance(const std::string& display, const std::filesystem::path& home,
                                 const std::vector<std::string>& args, const std::vector<std::string>& wrapper)
    : ProgramInstance(display, home, ProgramStart{{}, args, {}, -1, wrapper}) {}

// Forks and replaces the child with the program, or with a wrapper command that receives the
// program and its arguments. Everything between fork and exec changes the child alone, so the
// test's own environment, namespace and output stay as they were.
ProgramInstance::ProgramInstance(const std::string& display, const std::filesystem::path& home,
                                 const ProgramStart& start) {
  const std::filesystem::path runtime = home / "run";
  std::filesystem::create_directories(runtime);
  // The XDG base directory specification wants the runtime folder open to its owner only, which is
  // mode 0700.
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  const std::string program = start.program.empty() ? std::string(JX_PROGRAM_PATH) : start.program.string();
  // Taken before the fork, so that the child can tell whether its parent is still the test.
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // Ends with the test even when the test is killed before its destructor runs.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A test that died between fork and prctl would never trigger the death signal. The child then
    // already has another parent, and it ends here instead of running on as an orphan.
    if (getppid() != parent) _exit(126);
    // CLONE_NEWNET makes setns refuse a descriptor of any other kind of namespace. A failed switch
    // ends the child, since running in the wrong network would make the test's findings
    // meaningless.
    if (start.network_namespace_fd >= 0 && setns(start.network_namespace_fd, CLONE_NEWNET) != 0) _exit(126);
    if (display.empty()) {
      // Without this the child would inherit the DISPLAY of the desktop the test was started from
      // and open its window there.
      unsetenv("DISPLAY");
    } else {
      setenv("DISPLAY", display.c_str(), 1);
    }
    // Keeps the program's data inside the test's home; startup_log and audit_log search this same
    // folder.
    setenv("LOCALAPPDATA", (home / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("JX_ITEM_MAP", item_map_path(home).c_str(), 1);
    // putenv keeps the pointer instead of copying the text, which holds because `start` lives
    // until exec. Coming after the setenv calls, these entries can override the values set above.
    for (const std::string& variable : start.environment) putenv(const_cast<char*>(variable.c_str()));
    // Append mode lets several programs started with the same home share the file without
    // overwriting each other's output.
    const int out = open((home / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(out, 1);
    dup2(out, 2);
    // The array only borrows the characters of `start` and `program`; none of those strings may
    // change before exec.
    std::vector<char*> argv;
    for (const std::string& arg : start.wrapper) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : start.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    if (start.wrapper.empty()) {
      // The program is run from exactly the given path, while a wrapper is looked up in PATH like
      // a shell command.
      execv(program.c_str(), argv.data());
    } else {
      execvp(argv[0], argv.data());
    }
    // Reached only when exec failed. _exit skips the exit handlers and stream buffers copied from
    // the test process, and 127 is the shell's code for a command that could not be found.
    _exit(127);
  }
}

ProgramInstance::~ProgramInstance() {
  // A failed fork leaves -1 here, and kill(-1) would signal every process the user may signal.
  // Once the child has been reaped its number can belong to an unrelated process, so it must not
  // be signalled either.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    // Collects the killed child, so that no zombie remains and nothing still writes into the home
    // folder from this process afterwards.
    waitpid(pid_, nullptr, 0);
  }
}

// Polls without blocking until the child ends or the scaled timeout runs out. A code is handed out
// once: after the child is reaped waitpid no longer returns its number, so a later call ends in
// nullopt.
std::optional<int> ProgramInstance::wait_exit(int timeout_ms) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(scaled_wait_ms(timeout_ms));
  while (SteadyClock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      // A death by signal is reported the way shells do it: SIGKILL, number 9, becomes 137 and
      // cannot be mistaken for an ordinary code 0 or 1.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

// Joins two views of /proc: the links in the process's fd folder name the inodes of its sockets,
// and the TCP tables list every socket of its network namespace by inode. A process that is gone
// or unreadable yields an empty list.
std::vector<ProcessTcpSocket> process_tcp_sockets(pid_t pid) {
  const std::filesystem::path proc = std::filesystem::path("/proc") / std::to_string(pid);
  std::set<std::string> owned;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(proc / "fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string target = std::filesystem::read_symlink(it->path(), ec).string();
    // The link reads like "socket:[12345]", 14 characters: 8 are dropped in front and the bracket
    // at the end, which leaves 14 - 9 = 5, the inode "12345".
    if (!ec && target.rfind("socket:[", 0) == 0) owned.insert(target.substr(8, target.size() - 9));
  }
  std::vector<ProcessTcpSocket> sockets;
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    std::ifstream in(proc / table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The inode is the tenth blank-separated field. The send and receive queues share one field,
      // as do the timer's kind and its time, so each is read into a single string.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (owned.count(inode) == 0) continue;
      // The local address is hexadecimal with the port after the last colon: "0100007F:1F90" gives
      // 0x1F90, which is port 8080.
      const size_t colon = local.rfind(':');
      const uint16_t port =
          colon == std::string::npos ? 0 : static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
      sockets.push_back({state, port, inode});
    }
  }
  return sockets;
}

std::string startup_log(const std::filesystem::path& home) { return find_and_read(home / "data", "启动日志.txt"); }
std::string audit_log(const std::filesystem::path& home) { return find_and_read(home / "data", "audit.log"); }

// Reads the whole log anew on each try, so a line written before the call counts as well. To wait
// for a repeated event, the text must differ from that of the earlier one.
bool wait_for_log(const std::filesystem::path& home, const std::string& text, int timeout_ms) {
  return eventually([&] { return startup_log(home).find(text) != std::string::npos; }, timeout_ms);
}

namespace {

// The first mapped 1000 × 660 top-level window that `accept` takes, waiting up to `timeout_ms`
// (0: one look); 0 when none shows.
template <typename F>
Window find_top_window(Display* display, int timeout_ms, F accept) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(scaled_wait_ms(timeout_ms));
  // The `first` flag guarantees one look even when the timeout is 0 and the deadline has already
  // passed.
  for (bool first = true; first || SteadyClock::now() < deadline; first = false) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    // The children come in stacking order from the bottom up, so with several matches the lowest
    // one is returned.
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
      for (unsigned int i = 0; i < count && found == 0; ++i) {
        XWindowAttributes attributes;
        // A window may vanish after the tree was read. The installed error handler lets this call
        // return zero in that case, and the window is passed over.
        if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable &&
            attributes.width == 1000 && attributes.height == 660 && accept(children[i])) {
          found = children[i];
        }
      }
      if (children != nullptr) XFree(children);
    }
    if (found != 0) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

}  // namespace

// Takes any window of the right size. With two programs on the same display,
// find_program_window_of tells them apart by process number.
Window find_program_window(Display* display, int timeout_ms) {
  return find_top_window(display, timeout_ms, [](Window) { return true; });
}

Window find_program_window_of(Display* display, pid_t pid, int timeout_ms) {
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  return find_top_window(display, timeout_ms, [&](Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    bool same = false;
    if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
      // Xlib hands out format-32 properties as an array of long, which is 8 bytes per element on
      // 64-bit systems, so the value must be read through a long and not a 32-bit type.
      same = format == 32 && count == 1 && *reinterpret_cast<long*>(data) == pid;
      XFree(data);
    }
    return same;
  });
}

// Reads the screen at the window's place and not the window itself, so anything lying on top of it
// is part of the picture, while the pointer's image is not. `part` is in window coordinates. An
// empty result means that the window is gone or that nothing of the area is on the screen.
std::vector<uint32_t> window_pixels(Display* display, Window window, std::optional<PixelRect> part) {
  XWindowAttributes attributes;
  int x = 0;
  int y = 0;
  Window child = 0;
  if (!XGetWindowAttributes(display, window, &attributes) ||
      !XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child)) {
    return {};
  }
  PixelRect area{x, y, attributes.width, attributes.height};
  if (part) area = {x + part->x, y + part->y, part->width, part->height};
  // Only what lies on the screen can be read.
  const int left = std::max(area.x, 0);
  const int top = std::max(area.y, 0);
  // An area reaching past the screen makes XGetImage fail with BadMatch, which the error handler
  // passes on to Xlib's default and so ends the test process.
  const int width =
      static_cast<int>(std::min<int64_t>(area.right(), DisplayWidth(display, DefaultScreen(display)))) - left;
  const int height =
      static_cast<int>(std::min<int64_t>(area.bottom(), DisplayHeight(display, DefaultScreen(display)))) - top;
  if (width <= 0 || height <= 0) return {};
  XImage* image = XGetImage(display, DefaultRootWindow(display), left, top, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (image == nullptr) return {};
  std::vector<uint32_t> pixels = image_pixels(image);
  XDestroyImage(image);
  return pixels;
}

namespace {

// How long an item under a newly arrived pointer is given to show its hover (scaled).
constexpr int kHoverDrawnWaitMs = 1'000;

// How long a page is given to move after a notch of the wheel (scaled).
constexpr int kNotchDrawnWaitMs = 10'000;

// Readings of a window's picture this far apart count as "in a row".
constexpr auto kSettleInterval = std::chrono::milliseconds(100);

// Recognises a window that is mapped but not painted yet, which shows a single colour. An empty
// vector also counts as uniform.
bool uniform(const std::vector<uint32_t>& pixels) {
  return std::all_of(pixels.begin(), pixels.end(), [&](uint32_t p) { return p == pixels.front(); });
}

// Waits until two readings in a row are equal, not uniform, and satisfy `accept`.
template <typename F>
bool wait_for_settled(Display* display, Window window, std::optional<PixelRect> part, int timeout_ms, F accept) {
  // Starts empty, so a first reading can never match it and at least two readings, 100 ms apart,
  // are needed.
  std::vector<uint32_t> previous;
  return eventually(
      [&] {
        std::vector<uint32_t> now = window_pixels(display, window, part);
        // An unreadable window gives empty readings, which would equal each other and pass as
        // settled without the first check. `accept` comes last and so sees only pictures that
        // stand still.
        const bool settled = !now.empty() && !uniform(now) && now == previous && accept(now);
        previous = std::move(now);
        if (!settled) std::this_thread::sleep_for(kSettleInterval);
        return settled;
      },
      timeout_ms);
}

}  // namespace

bool wait_for_settled_window(Display* display, Window window, std::optional<PixelRect> part, int timeout_ms) {
  return wait_for_settled(display, window, part, timeout_ms, [](const std::vector<uint32_t>&) { return true; });
}

// Waits for a settled picture that differs from `before`, which must be a reading of the same
// `part` taken before the input that causes the change. A transition still running is not
// accepted, because two readings in a row must match.
bool wait_for_window_change(Display* display, Window window, const std::vector<uint32_t>& before,
                            std::optional<PixelRect> part, double min_changed_share, int timeout_ms) {
  return wait_for_settled(display, window, part, timeout_ms, [&](const std::vector<uint32_t>& now) {
    // Pictures of different size cannot be compared pixel by pixel; the difference in size is
    // itself the change.
    if (now.size() != before.size()) return true;
    size_t changed = 0;
    for (size_t i = 0; i < now.size(); ++i) changed += now[i] != before[i] ? 1 : 0;
    // The first condition matters when the share is 0, which an unchanged picture would satisfy.
    // With a share of 0.3, a full window of 1000 × 660 = 660,000 pixels needs about 198,000
    // changed ones.
    return changed > 0 && static_cast<double>(changed) >= min_changed_share * static_cast<double>(now.size());
  });
}

// Takes root coordinates, which window_to_root supplies. XSync returns once the server has
// processed the motion, so a following button event lands at the new place.
void move_pointer(Display* display, int x, int y) {
  XTestFakeMotionEvent(display, 0, x, y, CurrentTime);
  XSync(display, False);
}

// The pauses give the program time to notice the pointer before the press, and the press before
// the release. They are fixed and not scaled for slow machines, which is why a click can still go
// unnoticed.
void click_at(Display* display, int x, int y) {
  move_pointer(display, x, y);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XSync(display, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XSync(display, False);
}

void press_key(Display* display, unsigned long keysym) {
  const KeyCode code = XKeysymToKeycode(display, keysym);
  // A keysym that the keyboard mapping does not hold is skipped without a sign.
  if (code == 0) return;
  int per_code = 0;
  KeySym* map = XGetKeyboardMapping(display, code, 1, &per_code);
  // The mapping lists the plain and then the shifted symbol of a key. For "A" it holds "a" and
  // "A", so the second matches and Shift is needed; for "a" the first matches and it is not.
  const bool shifted = map != nullptr && per_code > 1 && map[0] != keysym && map[1] == keysym;
  if (map != nullptr) XFree(map);
  const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  // Shift has to go down before the key and come up after it, or the program would see the plain
  // symbol, or Shift held for the next key.
  if (shifted) XTestFakeKeyEvent(display, shift, True, CurrentTime);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  if (shifted) XTestFakeKeyEvent(display, shift, False, CurrentTime);
  XSync(display, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
}

// Sends the message a window manager sends when its close button is pressed. It only asks: the
// program closes the window itself, so its normal exit path runs.
void send_window_close(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

// Holds one key down until `done` is true or its wait runs out, and releases it in both cases.
// Unlike press_key it never adds Shift.
bool hold_key_until(Display* display, unsigned long keysym, const std::function<bool()>& done) {
  XKeyboardState keyboard{};
  XGetKeyboardControl(display, &keyboard);
  // Auto-repeat would turn the held key into a stream of presses. The setting belongs to the whole
  // server, so it is read beforehand and turned on again only if it was on.
  XAutoRepeatOff(display);
  XTestFakeKeyEvent(display, XKeysymToKeycode(display, keysym), True, CurrentTime);
  XSync(display, False);
  const bool ok = eventually(done);
  XTestFakeKeyEvent(display, XKeysymToKeycode(display, keysym), False, CurrentTime);
  if (keyboard.global_auto_repeat == AutoRepeatModeOn) XAutoRepeatOn(display);
  XSync(display, False);
  return ok;
}

// Expects ASCII text: characters go out byte by byte, so a multi-byte UTF-8 character would be
// typed as several Latin-1 ones.
void type_text(Display* display, const std::string& text) {
  for (char c : text) {
    unsigned long keysym = static_cast<unsigned char>(c);  // Latin-1 keysyms equal the code
    press_key(display, keysym);
  }
}

// Counts clearly red pixels in a rectangle of the screen, which must lie fully on it. `box`
// receives the left, top, right and bottom edge of the red area in root coordinates, the last two
// inclusive.
int count_red_pixels(Display* display, int x, int y, int width, int height, int box[4]) {
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, width, height, AllPlanes, ZPixmap);
  if (image == nullptr) return 0;
  const std::vector<uint32_t> pixels = image_pixels(image);
  XDestroyImage(image);
  int count = 0;
  // These start values let the first red pixel set all four edges. When none is found they remain
  // as they are, so the box means something only if the count is above 0.
  box[0] = box[1] = INT32_MAX;
  box[2] = box[3] = -1;
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      const uint32_t pixel = pixels[static_cast<size_t>(row) * static_cast<size_t>(width) + column];
      const int r = static_cast<int>((pixel >> 16) & 0xFF);
      const int g = static_cast<int>((pixel >> 8) & 0xFF);
      const int b = static_cast<int>(pixel & 0xFF);
      // For example 0xE02020, with 224, 32 and 32, counts as red, while 0xE08020 does not because
      // its green of 128 is too strong.
      if (r > 200 && g < 70 && b < 70) {
        ++count;
        box[0] = std::min(box[0], x + column);
        box[1] = std::min(box[1], y + row);
        box[2] = std::max(box[2], x + column);
        box[3] = std::max(box[3], y + row);
      }
    }
  }
  return count;
}

Window create_filled_window(Display* display, int x, int y, int width, int height, unsigned long pixel) {
  XSetWindowAttributes attributes{};
  attributes.background_pixel = pixel;
  // Keeps a window manager from moving, framing or delaying the window, so it covers exactly the
  // given rectangle. The caller has to destroy it.
  attributes.override_redirect = True;
  attributes.event_mask = ButtonPressMask | KeyPressMask;
  const Window window = XCreateWindow(display, DefaultRootWindow(display), x, y, width, height, 0, CopyFromParent,
                                      InputOutput, CopyFromParent,
                                      CWBackPixel | CWOverrideRedirect | CWEventMask, &attributes);
  XMapRaised(display, window);
  XSync(display, False);
  return window;
}

// Asks the clipboard's owner to write its text into a property of a throw-away window and waits
// for the notice that it has done so. An empty result can mean an empty text, no owner, a refusal
// or a timeout.
std::string read_clipboard(Display* display, int timeout_ms) {
  const Window requestor = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom property = XInternAtom(display, "JX_TEST_CLIP", False);
  XConvertSelection(display, clipboard, utf8, property, requestor, CurrentTime);
  XFlush(display);
  std::string text;
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(scaled_wait_ms(timeout_ms));
  while (SteadyClock::now() < deadline) {
    XEvent event;
    // Takes only this window's notice out of the queue and leaves the events of other windows on
    // the same connection in place.
    if (XCheckTypedWindowEvent(display, requestor, SelectionNotify, &event)) {
      // None means that nobody owns the clipboard or that the owner cannot supply UTF-8; there is
      // nothing to read then.
      if (event.xselection.property != None) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        // The length counts 32-bit units, so at most 4096 × 4 = 16,384 bytes are read and a longer
        // text is cut there.
        XGetWindowProperty(display, requestor, property, 0, 4096, False, AnyPropertyType, &type, &format, &count,
                           &after, &data);
        if (data != nullptr) {
          text.assign(reinterpret_cast<char*>(data), count);
          XFree(data);
        }
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  XDestroyWindow(display, requestor);
  return text;
}

// Looks for the first " 已就绪" and then back to the nearest "数据端口 " before it. From "数据端口 21118 已就绪"
// it returns "21118"; before that line is logged it returns an empty string.
std::string data_port_from_log(const std::filesystem::path& home) {
  const std::string log = startup_log(home);
  const size_t ready = log.find(" 已就绪");
  const std::string lead = "数据端口 ";
  const size_t number = ready == std::string::npos ? std::string::npos : log.rfind(lead, ready);
  if (number == std::string::npos) return "";
  return log.substr(number + lead.size(), ready - number - lead.size());
}

std::string copy_one_time_password(Display* display, Window window, const std::filesystem::path& home) {
  // A click taken puts the password on the clipboard; one that came while the freshly started
  // window still laid out its page can miss the button and gives no sign. Copying again does no
  // harm, so the click is made again, with twice the patience each time.
  std::string password;
  // The waits are 2, 4, 8, 16, 32 and 64 s before scaling. A password is recognised by its length
  // of 8 bytes alone, so any other text found on the clipboard leads to another click.
  for (int attempt = 0, patience_ms = 2'000; attempt < 6 && password.size() != 8; ++attempt, patience_ms *= 2) {
    if (!click_item(display, window, home, "pwd-copy")) return "";
    // The result can be ignored because the loop condition and the return below check the length
    // again.
    eventually([&] { return (password = read_clipboard(display, 1'000)).size() == 8; }, patience_ms);
  }
  return password.size() == 8 ? password : "";
}

bool enter_address_and_password(Display* display, Window window, const std::filesystem::path& home,
                                const std::string& address, const std::string& password) {
  // Without a window manager nobody gives the window the keyboard, and typed keys would not reach
  // it. The window must be viewable, or the server answers with BadMatch.
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  if (!click_item(display, window, home, "remote-id-input")) return false;
  type_text(display, address);
  // The address is drawn whole before "连接" is pressed.
  if (!wait_for_settled_window(display, window)) return false;
  if (!click_item(display, window, home, "连接")) return false;
  if (!focus_password_field(display, window, home)) return false;
  // The password is typed but not sent; confirm_password_dialog presses the button.
  type_text(display, password);
  return true;
}

bool focus_password_field(Display* display, Window window, const std::filesystem::path& home) {
  // The dialog takes the keyboard on its own in its first frames: a key typed meanwhile can be
  // lost. The field is clicked once the dialog has settled, and typed into once that click has
  // been drawn.
  return wait_for_item(home, "dlg-pwd-input").has_value() && wait_for_settled_window(display, window) &&
         click_item(display, window, home, "dlg-pwd-input") && wait_for_settled_window(display, window);
}

bool confirm_password_dialog(Display* display, Window window, const std::filesystem::path& home) {
  // The dialog is drawn after the page, so its "连接" is the last one the map holds while the
  // password field shows. The keys typed before are drawn first: a press taken in the same frame
  // as the last of them would end the field's editing before them.
  return wait_for_item(home, "dlg-pwd-input").has_value() && wait_for_settled_window(display, window) &&
         click_item(display, window, home, "连接");
}

bool fill_screen_with_window(Display* display, Window window, int timeout_ms) {
  const int width = DisplayWidth(display, DefaultScreen(display));
  const int height = DisplayHeight(display, DefaultScreen(display));
  // The size may take effect late or pass through a window manager, so it is polled below and not
  // assumed.
  XMoveResizeWindow(display, window, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSync(display, False);
  const bool sized = eventually(
      [&] {
        XWindowAttributes attributes;
        return XGetWindowAttributes(display, window, &attributes) && attributes.width == width &&
               attributes.height == height;
      },
      timeout_ms);
  // The area the window gained shows black until the program draws into it.
  return sized && eventually([&] { return window_pixel(display, window, width - 2, height - 2) != 0; }, timeout_ms) &&
         wait_for_settled_window(display, window, std::nullopt, timeout_ms);
}

// Negative notches turn the wheel up and positive ones down; X reports these as presses of buttons
// 4 and 5. The pointer is moved first because the wheel acts on what lies under it.
void turn_wheel(Display* display, int x, int y, int notches) {
  move_pointer(display, x, y);
  const unsigned int button = notches < 0 ? 4 : 5;
  for (int i = 0; i < std::abs(notches); ++i) {
    XTestFakeButtonEvent(display, button, True, CurrentTime);
    XTestFakeButtonEvent(display, button, False, CurrentTime);
    XSync(display, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Black and unreadable both come back as 0; callers that must tell them apart need window_pixels.
uint32_t window_pixel(Display* display, Window window, int x, int y) {
  const std::vector<uint32_t> pixels = window_pixels(display, window, PixelRect{x, y, 1, 1});
  return pixels.empty() ? 0 : pixels.front();
}

namespace {

// Undoes the escapes that let a name with tabs or line breaks fit in one field of one line. A
// backslash before any other character stands for that character, and one at the very end is kept.
std::string unescape_map_field(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\' || i + 1 == field.size()) {
      out.push_back(field[i]);
      continue;
    }
    const char next = field[++i];
    out.push_back(next == 't' ? '\t' : next == 'n' ? '\n' : next);
  }
  return out;
}

// Keeps empty fields, so "a\t\tb" gives three and the field count still tells the kinds of line
// apart.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', start)) {
    fields.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  fields.push_back(line.substr(start));
  return fields;
}

}  // namespace

// Searches from the end, so of several visible items with one name the last in the map wins, as
// with a dialog's button over the page's. A text is returned only if no item has the name. The
// pointer leads into `items` and is valid only as long as the map lives unchanged.
const MappedItem* ItemMap::find(std::string_view name) const {
  const MappedItem* text = nullptr;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (it->name != name || it->visible.empty()) continue;
    if (!it->is_text) return &*it;
    if (text == nullptr) text = &*it;
  }
  return text;
}

// Falls back to entries with an empty visible part, such as those scrolled out of view.
// scroll_item_into_view needs their position to steer towards them.
const MappedItem* ItemMap::find_any(std::string_view name) const {
  if (const MappedItem* shown = find(name)) return shown;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (it->name == name) return &*it;
  }
  return nullptr;
}

bool ItemMap::shows_prefix(std::string_view prefix) const {
  return std::any_of(items.begin(), items.end(), [&](const MappedItem& item) {
    return !item.visible.empty() && std::string_view(item.name).substr(0, prefix.size()) == prefix;
  });
}

// Returns the last visible match like find, but makes no difference between items and texts.
const MappedItem* ItemMap::find_prefix(std::string_view prefix) const {
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (!it->visible.empty() && std::string_view(it->name).substr(0, prefix.size()) == prefix) return &*it;
  }
  return nullptr;
}

// The started program receives this path in JX_ITEM_MAP, so writer and reader agree on it through
// this one function.
std::filesystem::path item_map_path(const std::filesystem::path& home) { return home / "item-map.txt"; }

ItemMap read_item_map(const std::filesystem::path& home) {
  ItemMap map;
  std::istringstream in(read_text(item_map_path(home)));
  std::string line;
  while (std::getline(in, line)) {
    const std::vector<std::string> fields = split_tabs(line);
    if (fields.size() == 2 && fields[0] == "map") {
      map.number = std::stoul(fields[1]);
      continue;
    }
    // Lines of any other shape are skipped, for example one cut short so that fields are missing.
    if (fields.size() != 10 || (fields[0] != "item" && fields[0] != "text")) continue;
    int numbers[8];
    // The first four numbers are the full rectangle, the next four its visible part. "10 20 80 30
    // 10 20 80 25" describes an item 80 × 30 at 10,20 whose lowest 5 rows are hidden.
    for (int i = 0; i < 8; ++i) numbers[i] = std::stoi(fields[1 + i]);
    map.items.push_back({fields[0] == "text", unescape_map_field(fields[9]),
                         PixelRect{numbers[0], numbers[1], numbers[2], numbers[3]},
                         PixelRect{numbers[4], numbers[5], numbers[6], numbers[7]}});
  }
  return map;
}

// Waits until the name is visible in the map and returns the visible part in window coordinates,
// or nullopt after the timeout. The rectangle is copied, so it outlives the map it came from.
std::optional<PixelRect> wait_for_item(const std::filesystem::path& home, std::string_view name, int timeout_ms) {
  std::optional<PixelRect> found;
  eventually(
      [&] {
        const ItemMap map = read_item_map(home);
        if (const MappedItem* item = map.find(name)) found = item->visible;
        return found.has_value();
      },
      timeout_ms);
  return found;
}

std::string item_map_lines(const ItemMap& map) {
  auto rect = [](const PixelRect& r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
           std::to_string(r.height);
  };
  std::string lines;
  for (const MappedItem& item : map.items) {
    lines += std::string(item.is_text ? "text " : "item ") + rect(item.rect) + " visible " + rect(item.visible) + " " +
             item.name + "\n";
  }
  return lines;
}

bool wait_for_map(const std::filesystem::path& home, unsigned long number,
                  const std::function<bool(const ItemMap&)>& accept, int timeout_ms) {
  return eventually(
      [&] {
        const ItemMap map = read_item_map(home);
        // Only a map with a higher number than the one seen before the input counts; an older one
        // could satisfy `accept` without the input having had an effect.
        return map.number > number && accept(map);
      },
      timeout_ms);
}

std::pair<int, int> window_to_root(Display* display, Window window, int x, int y) {
  int root_x = x;
  int root_y = y;
  Window child = 0;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &root_x, &root_y, &child);
  return {root_x, root_y};
}

// Aims at the middle of the visible part, since the middle of a half-hidden item may be covered. A
// visible part of 80 × 24 at 100,40 gives 140,52 in the window, then moved to root coordinates.
std::optional<std::pair<int, int>> item_centre(Display* display, Window window, const std::filesystem::path& home,
                                               std::string_view name) {
  const std::optional<PixelRect> shown = wait_for_item(home, name);
  if (!shown) return std::nullopt;
  return window_to_root(display, window, shown->x + shown->width / 2, shown->y + shown->height / 2);
}
// Either line shows that the shutdown reached its last step, whether its threads ended in time or
// the limit was hit. `from` excludes the lines of an earlier run in the same log.
bool exit_ran_to_its_end(const std::string& log, size_t from) {
  return log.find("退出：线程已收尾", from) != std::string::npos ||
         log.find("退出：收尾超过 800 ms，直接结束进程", from) != std::string::npos;
}

std::string input_journal(const std::filesystem::path& home, size_t lines) {
  std::ifstream in(item_map_path(home).string() + ".input");
  std::deque<std::string> last;
  for (std::string line; std::getline(in, line);) {
    last.push_back(std::move(line));
    // Holds no more than the wanted number of lines at any time, so a long journal is read without
    // being kept whole.
    if (last.size() > lines) last.pop_front();
  }
  std::string out;
  for (const std::string& line : last) out += "  " + line + "\n";
  return out;
}

// Clicks and waits for `taken`, and clicks a second time if that stays false. A first click that
// was merely late is then followed by another, so the item must tolerate being pressed twice.
bool click_item_until(Display* display, Window window, const std::filesystem::path& home, std::string_view name,
                      const std::function<bool()>& taken) {
  if (!click_item(display, window, home, name)) return false;
  if (eventually(taken, 10'000)) return true;
  std::cerr << "click on \"" << name << "\" not taken within 10 s; the program's input journal:\n"
            << input_journal(home) << "clicking once more\n";
  // An item that is no longer there may have gone because the first click did work after all, so
  // the condition is asked once more.
  if (!click_item(display, window, home, name)) return taken();
  if (eventually(taken)) return true;
  std::cerr << "click on \"" << name << "\" not taken again; the program's input journal:\n"
            << input_journal(home) << "the item map:\n" << item_map_lines(read_item_map(home));
  return false;
}

// True means that the click was sent, not that the program acted on it.
bool click_item(Display* display, Window window, const std::filesystem::path& home, std::string_view name) {
  const std::optional<std::pair<int, int>> centre = item_centre(display, window, home, name);
  if (!centre) return false;
  click_at(display, centre->first, centre->second);
  return true;
}
void rest_pointer(Display* display, Window window) {
  const auto [x, y] = window_to_root(display, window, kPointerRestX, kPointerRestY);
  move_pointer(display, x, y);
}
// The picture is taken before the pointer moves, so a hover effect can count as the change as
// well. Where only the click itself should count, click_item_and_wait_for_change is the stricter
// choice.
bool click_item_and_settle(Display* display, Window window, const std::filesystem::path& home, std::string_view name) {
  const std::optional<std::pair<int, int>> centre = item_centre(display, window, home, name);
  if (!centre) return false;
  const std::vector<uint32_t> before = window_pixels(display, window);
  click_at(display, centre->first, centre->second);
  if (!wait_for_window_change(display, window, before)) return false;
  // Moves the pointer off the item, so that its hover is not part of the picture the caller reads
  // next.
  rest_pointer(display, window);
  return wait_for_settled_window(display, window);
}

bool click_item_and_wait_for_change(Display* display, Window window, const std::filesystem::path& home,
                                    std::string_view name) {
  const std::optional<PixelRect> shown = wait_for_item(home, name);
  if (!shown) return false;
  const auto [x, y] = window_to_root(display, window, shown->x + shown->width / 2, shown->y + shown->height / 2);
  // The pointer rests on the item first, so that only the click changes it afterwards. Its
  // arrival is drawn before the look the click must change is taken: a picture that merely
  // stands still for a moment may be one from before the program's frame for the move. An item
  // that shows the hover changes at once; one that does not is given a moment.
  const std::vector<uint32_t> away = window_pixels(display, window, *shown);
  move_pointer(display, x, y);
  eventually([&] { return window_pixels(display, window, *shown) != away; }, kHoverDrawnWaitMs);
  if (!wait_for_settled_window(display, window, *shown)) return false;
  // This picture already contains the hover, so what differs from it afterwards comes from the
  // press and not from the pointer's arrival.
  const std::vector<uint32_t> before = window_pixels(display, window, *shown);
  click_at(display, x, y);
  return wait_for_window_change(display, window, before, *shown);
}

bool switch_theme(Display* display, Window window, const std::filesystem::path& home) {
  const std::vector<uint32_t> before = window_pixels(display, window);
  if (!click_item(display, window, home, "theme")) return false;
  // The share of 0.3 demands a repaint of nearly a third of the window, far more than a hover on
  // one button changes.
  const bool switched = wait_for_window_change(display, window, before, std::nullopt, 0.3);
  rest_pointer(display, window);
  return switched && wait_for_settled_window(display, window);
}

// Reads the map once without waiting, so the item must already be shown; a missing item gives 0,
// just like one without red. The box is left untouched in that case.
int count_red_pixels_in_item(Display* display, Window window, const std::filesystem::path& home,
                             std::string_view name, int box[4]) {
  const ItemMap map = read_item_map(home);
  const MappedItem* item = map.find(name);
  if (item == nullptr) return 0;
  const auto [x, y] = window_to_root(display, window, item->visible.x, item->visible.y);
  // Only the part on the screen can be read.
  const int screen_width = DisplayWidth(display, DefaultScreen(display));
  const int screen_height = DisplayHeight(display, DefaultScreen(display));
  // An item at x = -20 with a width of 100 is read from 0 to 80, so 80 columns remain.
  const int x0 = std::max(x, 0);
  const int y0 = std::max(y, 0);
  const int x1 = std::min(x + item->visible.width, screen_width);
  const int y1 = std::min(y + item->visible.height, screen_height);
  if (x1 <= x0 || y1 <= y0) return 0;
  return count_red_pixels(display, x0, y0, x1 - x0, y1 - y0, box);
}

// Turns the wheel one notch at a time at the given window position until the item is wholly
// visible and at least `margin` away from the window's top and bottom. False means that the item
// never appeared in the map, the page stopped moving or 60 notches were not enough.
bool scroll_item_into_view(Display* display, Window window, const std::filesystem::path& home, std::string_view name,
                           int wheel_x, int wheel_y, int margin) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return false;
  const auto [root_x, root_y] = window_to_root(display, window, wheel_x, wheel_y);
  // A notch the page did not take (a frame in which the page had no height yet) is followed by
  // another; the page standing still for this many notches in a row ends the search. A notch is
  // given long enough for a starved program's frame: one counted as not taken that the page
  // takes later only moves the page on by one more.
  int still = 0;
  for (int notch = 0; notch < 60 && still < 5; ++notch) {
    ItemMap map;
    const MappedItem* item = nullptr;
    // `item` points into `map`, which the lambda replaces on each try. Both live outside it so
    // that the pointer found last stays valid for this turn of the loop.
    if (!eventually([&] { return (item = (map = read_item_map(home)).find_any(name)) != nullptr; })) return false;
    const int top = margin;
    const int bottom = attributes.height - margin;
    // With a window 660 high and a margin of 40 the item must lie between 40 and 620. Equal
    // rectangles mean that no surrounding area cuts it off.
    if (item->visible == item->rect && item->rect.y >= top && item->rect.bottom() <= bottom) return true;
    const PixelRect before = item->rect;
    const unsigned long number = map.number;
    turn_wheel(display, root_x, root_y, item->rect.y < top ? -1 : 1);
    const bool moved = wait_for_map(
        home, number,
        [&](const ItemMap& now) {
          const MappedItem* again = now.find_any(name);
          // An item that has left the map counts as moved too; the next turn waits for it to come
          // back.
          return again == nullptr || again->rect != before;
        },
        kNotchDrawnWaitMs);
    still = moved ? 0 : still + 1;
  }
  return false;
}

// Saves the whole screen as a picture in the artifact folder and returns its path. The path comes
// back even if the capture failed, so callers have to check the file.
std::filesystem::path screenshot(const std::string& display, const std::string& file_name) {
  const std::filesystem::path dir(JX_ARTIFACT_DIR);
  std::filesystem::create_directories(dir);
  const std::filesystem::path path = dir / file_name;
  // Removes the picture of an earlier run, which would otherwise pass for a new one when the
  // capture fails.
  std::filesystem::remove(path);
  const pid_t pid = fork();
  if (pid == 0) {
    if (display.empty()) {
      unsetenv("DISPLAY");
    } else {
      setenv("DISPLAY", display.c_str(), 1);
    }
    execlp("import", "import", "-window", "root", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Waits until the tool has ended, so the file is complete when the caller opens it.
  waitpid(pid, nullptr, 0);
  return path;
}

}  // namespace jx::testing
