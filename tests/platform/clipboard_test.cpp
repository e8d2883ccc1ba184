/*
 * Tests the X11 clipboard against a virtual X server from both sides of the selection protocol.
 * request_selection plays a program that pastes, and ForeignOwner one that has copied something.
 * Each uses a display connection separate from the clipboard under test, so the data really passes
 * through the server. ForeignOwner answers on its own thread because get_text keeps the test
 * thread waiting for the reply. The in-memory clipboard is tested last and needs no display.
 */
#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/clipboard.h"
#include "platform/linux/clipboard_x11.h"
#include "platform/linux/x11_display.h"
#include "support/xvfb_test.h"

namespace jx::clipboard_test {
namespace {

// False creates a missing atom instead of returning None. Atoms belong to the server, so values
// obtained over different connections can be compared.
Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

// Asks the CLIPBOARD owner for `target` the way another program would; the property's type
// and bytes, or type None when refused or unanswered.
std::pair<Atom, std::string> request_selection(Display* d, const char* target) {
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom prop = atom(d, "TEST_PROP");
  XConvertSelection(d, atom(d, "CLIPBOARD"), atom(d, target), prop, w, CurrentTime);
  XFlush(d);
  std::pair<Atom, std::string> out{None, {}};
  // Up to 300 rounds of 10 ms, so an owner that does not answer costs about three seconds and
  // leaves the type at None.
  for (int i = 0; i < 300; ++i) {
    XEvent e;
    if (XCheckTypedWindowEvent(d, w, SelectionNotify, &e)) {
      if (e.xselection.property != None) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(d, w, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items, &after, &data);
        // Xlib returns format 32 items as C longs, 8 bytes each on 64-bit Linux: three atoms take
        // 24 bytes, not 12.
        const size_t unit = format == 32 ? sizeof(long) : format / 8;
        out = {type, std::string(reinterpret_cast<char*>(data), items * unit)};
        XFree(data);
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  XDestroyWindow(d, w);
  return out;
}

// Another program owning CLIPBOARD: answers `target` with `bytes`, in one piece or, with a
// chunk size, through the incremental protocol; never answers when `silent`.
class ForeignOwner {
 public:
  ForeignOwner(const std::string& display, std::string target, std::string bytes, size_t chunk = 0, bool silent = false)
      : target_(std::move(target)), bytes_(std::move(bytes)), chunk_(chunk), silent_(silent) {
    display_ = std::move(x11::open_display(display)).value();
    Display* d = display_.get();
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d, atom(d, "CLIPBOARD"), window_, CurrentTime);
    // Once the server has handled this, the window owns the selection, so a test may read as soon
    // as the constructor returns. From then on only run() uses the connection.
    XSync(d, False);
    thread_ = std::thread([this] { run(); });
  }
  // run() sees the flag after at most one 20 ms poll. The join must come before the members go;
  // closing the connection then also gives up the selection.
  ~ForeignOwner() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    Display* d = display_.get();
    Window incr_to = 0;
    Atom incr_prop = None;
    size_t offset = 0;
    while (!stop_) {
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      poll(&p, 1, 20);
      // Drains Xlib's own queue, since events already read from the socket would not wake poll.
      while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == SelectionRequest && !silent_) {
          const XSelectionRequestEvent& r = e.xselectionrequest;
          XEvent reply{};
          // The property starts as None, which means refusal, and is filled in only when the
          // requested target is the one on offer.
          reply.xselection = {SelectionNotify, 0, True, d, r.requestor, r.selection, r.target, None, r.time};
          if (r.target == atom(d, target_.c_str())) {
            reply.xselection.property = r.property;
            if (chunk_ == 0) {
              XChangeProperty(d, r.requestor, r.property, r.target, 8, PropModeReplace,
                              reinterpret_cast<const unsigned char*>(bytes_.data()), static_cast<int>(bytes_.size()));
            } else {
              const long size = static_cast<long>(bytes_.size());
              // Deletions must be watched before the INCR property is written, or the reader's
              // first one, which asks for the first piece, could be missed.
              XSelectInput(d, r.requestor, PropertyChangeMask);
              XChangeProperty(d, r.requestor, r.property, atom(d, "INCR"), 32, PropModeReplace,
                              reinterpret_cast<const unsigned char*>(&size), 1);
              incr_to = r.requestor;
              incr_prop = r.property;
              offset = 0;
            }
          }
          XSendEvent(d, r.requestor, False, NoEventMask, &reply);
          // The reader deletes the property to ask for the next piece. With chunks of 65,536, a
          // text just over 300,000 bytes goes out as four full pieces, a shorter fifth and an
          // empty sixth. The state check skips the notices caused by our own writes.
          XFlush(d);
        } else if (e.type == PropertyNotify && e.xproperty.window == incr_to && e.xproperty.atom == incr_prop &&
                   e.xproperty.state == PropertyDelete) {
          const size_t n = std::min(chunk_, bytes_.size() - offset);  // 0 at the end marks completion
          XChangeProperty(d, incr_to, incr_prop, atom(d, target_.c_str()), 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(bytes_.data() + offset), static_cast<int>(n));
          XFlush(d);
          offset += n;
          if (n == 0) incr_to = 0;
        }
      }
    }
  }

  x11::DisplayPtr display_;
  Window window_ = 0;
  std::string target_, bytes_;
  size_t chunk_;
  bool silent_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class X11ClipboardTest : public testing::XvfbTest {
 protected:
  // Each call opens a separate clipboard, so two calls act as two programs. A failure gives null,
  // which the caller has to check.
  std::unique_ptr<Clipboard> clipboard() {
    auto c = create_x11_clipboard(display());
    EXPECT_TRUE(c.ok());
    return c.ok() ? std::move(c).value() : nullptr;
  }
};

TEST_F(X11ClipboardTest, TextSetHereIsServedToOtherPrograms) {
  auto ours = clipboard();
  ASSERT_NE(ours, nullptr);
  const std::string text = "剪贴板 café 😀";
  ours->set_text(text);
  EXPECT_EQ(ours->get_text(), text);  // also waits until the ownership is taken

  auto other = x11::open_display(display());
  ASSERT_TRUE(other.ok());
  Display* d = other->get();
  const auto utf8 = request_selection(d, "UTF8_STRING");
  EXPECT_EQ(utf8.first, atom(d, "UTF8_STRING"));
  EXPECT_EQ(utf8.second, text);
  const auto latin1 = request_selection(d, "STRING");
  EXPECT_EQ(latin1.first, XA_STRING);
  // One question mark per character without a Latin-1 form, not per byte: three for the Chinese
  // characters and one for the emoji.
  EXPECT_EQ(latin1.second, "??? caf\xE9 ?");
  const auto targets = request_selection(d, "TARGETS");
  ASSERT_EQ(targets.first, XA_ATOM);
  const auto* offered = reinterpret_cast<const long*>(targets.second.data());
  const std::vector<long> list(offered, offered + targets.second.size() / sizeof(long));
  EXPECT_NE(std::find(list.begin(), list.end(), static_cast<long>(atom(d, "UTF8_STRING"))), list.end());
  EXPECT_EQ(request_selection(d, "image/png").first, static_cast<Atom>(None));

  // A second clipboard (a second program) takes over; the first then reads the new text.
  auto second = clipboard();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->get_text(), text);
  second->set_text("新的");
  EXPECT_EQ(second->get_text(), "新的");
  EXPECT_EQ(ours->get_text(), "新的");
  EXPECT_EQ(request_selection(d, "UTF8_STRING").second, "新的");
}

TEST_F(X11ClipboardTest, ReadsWhatOtherProgramsOffer) {
  auto ours = clipboard();
  ASSERT_NE(ours, nullptr);
  EXPECT_EQ(ours->get_text(), "");  // nobody owns the clipboard

  std::string big;
  for (int i = 0; big.size() < 300'000; ++i) big += "第" + std::to_string(i) + "行\n";
  const struct {
    const char* name;
    const char* target;
    std::string bytes;
    size_t chunk;
    bool silent;
    std::string want;
  } cases[] = {
      {"utf8", "UTF8_STRING", "远程 text", 0, false, "远程 text"},
      {"latin1 only", "STRING", "caf\xE9", 0, false, "café"},
      {"up to nul", "UTF8_STRING", std::string("ab\0cd", 5), 0, false, "ab"},
      {"bad bytes", "UTF8_STRING", "a\xFF" "b", 0, false, "a\xEF\xBF\xBD" "b"},
      {"incremental", "UTF8_STRING", big, 65'536, false, big},
      {"picture only", "image/png", "\x89PNG", 0, false, ""},
      {"silent owner", "UTF8_STRING", "x", 0, true, ""},
  };
  // A new owner takes over for each case. The silent one never replies, so get_text has to give up
  // by itself and return an empty text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForeignOwner owner(display(), c.target, c.bytes, c.chunk, c.silent);
    EXPECT_EQ(ours->get_text(), c.want);
  }
}

TEST(MemoryClipboardTest, RecordsTexts) {
  MemoryClipboard m;
  EXPECT_EQ(m.get_text(), "");
  m.set_text("a");
  m.set_text("b");
  EXPECT_EQ(m.get_text(), "b");
  EXPECT_EQ(m.texts_set(), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace jx::clipboard_test
