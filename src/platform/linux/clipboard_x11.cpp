/*
 * Moves clipboard text between callers and the X selection through one worker thread. set_text and
 * get_text leave their request under mu_ and write to an eventfd, and the thread picks it up
 * between X events. A write makes our window the selection owner; a read sends a conversion
 * request whose answer arrives as SelectionNotify and, for large texts, as a series of
 * PropertyNotify events. Reads that arrive meanwhile join the running transfer and share its
 * result. Nothing is served until start() has spawned the thread.
 */
#include "platform/linux/clipboard_x11.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "base/thread.h"
#include "platform/input_injector.h"
#include "platform/linux/x11_display.h"

namespace jx {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// How long a read waits for the selection owner: a program that does not answer must not hold
// the caller up.
constexpr auto kOwnerAnswerTimeout = std::chrono::milliseconds(1000);

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  // A Latin-1 byte equals its code point, so 0xE9 becomes C3 A9. Reading it as unsigned keeps
  // bytes from 0x80 up from turning negative.
  for (unsigned char c : bytes) append_utf8(out, c);
  return out;
}

std::string utf8_to_latin1(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = next_code_point(text, pos);
    // A character beyond Latin-1 becomes one '?', so "é€" gives the bytes E9 3F.
    out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
  }
  return out;
}

// Clipboard text as the system hands it out: valid UTF-8 up to the first NUL.
std::string clean_text(std::string text) {
  std::string valid = sanitize_utf8(text);
  if (const size_t nul = valid.find('\0'); nul != std::string::npos) valid.resize(nul);
  return valid;
}

class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard(x11::DisplayPtr display, int wake_fd) : display_(std::move(display)), wake_fd_(wake_fd) {
    Display* d = display_.get();
    XSetWindowAttributes attrs{};
    // Without this mask the PropertyNotify events that announce the chunks of an incremental read
    // would not arrive.
    attrs.event_mask = PropertyChangeMask;
    window_ = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent, CWEventMask, &attrs);
    clipboard_ = XInternAtom(d, "CLIPBOARD", False);
    utf8_ = XInternAtom(d, "UTF8_STRING", False);
    targets_ = XInternAtom(d, "TARGETS", False);
    text_atom_ = XInternAtom(d, "TEXT", False);
    incr_ = XInternAtom(d, "INCR", False);
    property_ = XInternAtom(d, "JX_CLIPBOARD", False);
    XFlush(d);
    // The extended size is 0 when the server lacks big requests. Both sizes count 4-byte units,
    // and 1024 bytes stay free for the rest of the request: 65535 units give 262140 - 1024 =
    // 261116 bytes of text.
    long max_words = XExtendedMaxRequestSize(d);
    if (max_words == 0) max_words = XMaxRequestSize(d);
    max_property_bytes_ = static_cast<size_t>(max_words) * 4 - 1024;
  }

  Status start() {
    JX_ASSIGN_OR_RETURN(thread_, spawn_thread("jx-clipboard", [this] { run(); }));
    return Ok{};
  }

  // stopping_ is set before the wake so that the thread finds it when poll returns. The join comes
  // before the window and the eventfd go away, because the thread uses both.
  ~X11Clipboard() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake();
    thread_.join();
    if (!x11::connection_lost(display_.get())) XDestroyWindow(display_.get(), window_);
    close(wake_fd_);
  }

  // Blocks for at most 2 s, twice the owner's time limit, since a refused UTF-8 request is
  // repeated as STRING with a new deadline. A timeout gives an empty text; the promise stays with
  // the thread, and a value set later reaches nobody.
  std::string get_text() override {
    std::promise<std::string> promise;
    auto answer = promise.get_future();
    {
      std::lock_guard lock(mu_);
      if (stopping_) return {};
      new_readers_.push_back(std::move(promise));
    }
    wake();
    if (answer.wait_for(kOwnerAnswerTimeout * 2) != std::future_status::ready) return {};
    return answer.get();
  }

  // Returns before the text is on the clipboard. Of two calls made before the thread wakes, only
  // the second text survives in pending_set_.
  void set_text(std::string_view text) override {
    {
      std::lock_guard lock(mu_);
      pending_set_ = clean_text(std::string(text));
    }
    wake();
  }

 private:
  // Wakes add up in the eventfd counter, so several may end in a single round of the loop; the
  // requests themselves travel under mu_.
  void wake() {
    const uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
  }

  // The body of "jx-clipboard": waits for X events and callers' requests.
  void run() {
    Display* d = display_.get();
    for (;;) {
      const bool lost = x11::connection_lost(d);
      // Without a server only callers are served (with empty texts).
      pollfd fds[2] = {{lost ? -1 : ConnectionNumber(d), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      // poll skips a negative descriptor. The 50 ms wait during a transfer lets an expired
      // deadline be noticed soon after it passes.
      poll(fds, 2, transfer_active_ ? 50 : 1000);
      uint64_t count = 0;
      // Reading resets the counter; otherwise the next poll would return at once.
      if (fds[1].revents & POLLIN) (void)!read(wake_fd_, &count, sizeof count);
      std::optional<std::string> to_set;
      std::vector<std::promise<std::string>> readers;
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
        // Requests are moved out here so that mu_ is not held during the X round trips below,
        // which would block callers.
        to_set.swap(pending_set_);
        readers.swap(new_readers_);
      }
      if (lost) {
        // Also releases readers whose transfer was running when the connection broke.
        finish_read({});
        for (auto& r : readers) r.set_value({});
        continue;
      }
      // The write goes before the reads, so a read collected in the same round already sees the
      // new text.
      if (to_set) take_ownership(std::move(*to_set));
      for (auto& r : readers) start_read(std::move(r));
      // The round trips above may have moved events into Xlib's own queue, where poll cannot see
      // them, so the queue is drained whatever ended the wait.
      while (!x11::connection_lost(d) && XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        handle_event(e);
      }
      if (transfer_active_ && std::chrono::steady_clock::now() > transfer_deadline_) finish_read({});
    }
    finish_read({});
    // Without the owned_ check this would clear a selection that another program has taken.
    if (owned_ && !x11::connection_lost(d)) XSetSelectionOwner(d, clipboard_, None, CurrentTime);
    XFlush(d);
  }

  void take_ownership(std::string text) {
    Display* d = display_.get();
    text_ = std::move(text);
    XSetSelectionOwner(d, clipboard_, window_, CurrentTime);
    // XSetSelectionOwner does not report whether it took effect, so the server is asked who the
    // owner is now.
    owned_ = XGetSelectionOwner(d, clipboard_) == window_;
  }

  void start_read(std::promise<std::string> reader) {
    Display* d = display_.get();
    // owned_ can be out of date while a SelectionClear is still queued, hence the question to the
    // server. Our own text needs no transfer.
    if (owned_ && XGetSelectionOwner(d, clipboard_) == window_) {
      reader.set_value(text_);
      return;
    }
    // Queued before the owner check, because finish_read answers the readers it finds in readers_.
    readers_.push_back(std::move(reader));
    if (transfer_active_) return;  // answered together with the read already running
    if (XGetSelectionOwner(d, clipboard_) == None) {
      finish_read({});
      return;
    }
    request(utf8_);
  }

  // Begins a transfer, or repeats it with another target while readers_ keeps waiting. The old
  // property is deleted first so that a leftover value is not taken for the answer.
  void request(Atom target) {
    Display* d = display_.get();
    XDeleteProperty(d, window_, property_);
    XConvertSelection(d, clipboard_, target, property_, window_, CurrentTime);
    XFlush(d);
    transfer_active_ = true;
    transfer_target_ = target;
    incremental_ = false;
    received_.clear();
    transfer_deadline_ = std::chrono::steady_clock::now() + kOwnerAnswerTimeout;
  }

  // Gives all waiting readers the same text, empty on failure. The list is cleared because setting
  // a promise twice throws.
  void finish_read(std::string text) {
    transfer_active_ = false;
    incremental_ = false;
    received_.clear();
    for (auto& r : readers_) r.set_value(text);
    readers_.clear();
  }

  // Reads and deletes our property; false when it cannot be read.
  bool read_property(Atom& type, std::string& bytes) {
    Display* d = display_.get();
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // The length counts 4-byte units: 16 MiB / 4 + 1 = 4194305. The True deletes the property once
    // it is read to its end, which in an incremental transfer asks the owner for the next chunk.
    if (XGetWindowProperty(d, window_, property_, 0, static_cast<long>(kMaxClipboardBytes / 4 + 1), True,
                           AnyPropertyType, &type, &format, &items, &after, &data) != Success) {
      return false;
    }
    // Xlib returns 32-bit items as longs, so on 64-bit Linux three of them take 24 bytes, while
    // three 8-bit items take 3.
    const size_t unit = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
    if (data != nullptr) bytes.assign(reinterpret_cast<char*>(data), items * unit);
    if (data != nullptr) XFree(data);
    return after == 0;
  }

  // The requested target decides the encoding, not the type that the owner reported.
  std::string decode(std::string bytes) const {
    return clean_text(transfer_target_ == XA_STRING ? latin1_to_utf8(bytes) : std::move(bytes));
  }

  void handle_event(const XEvent& e) {
    switch (e.type) {
      case SelectionRequest: answer(e.xselectionrequest); break;
      case SelectionClear:
        if (e.xselectionclear.selection == clipboard_) {
          owned_ = false;
          text_.clear();
        }
        break;
      case SelectionNotify: {
        const XSelectionEvent& s = e.xselection;
        // Drops answers that come after a timeout, when no transfer is active. Once a transfer is
        // incremental, its data comes through PropertyNotify instead.
        if (!transfer_active_ || incremental_ || s.selection != clipboard_) break;
        if (s.property == None) {
          if (transfer_target_ == utf8_) {
            request(XA_STRING);  // older programs offer only Latin-1
          } else {
            finish_read({});
          }
          break;
        }
        Atom type = None;
        std::string bytes;
        if (!read_property(type, bytes)) {
          finish_read({});
        } else if (type == incr_) {
          incremental_ = true;  // chunks follow as new values of the (now deleted) property
          transfer_deadline_ = std::chrono::steady_clock::now() + kOwnerAnswerTimeout;
        } else {
          finish_read(decode(std::move(bytes)));
        }
        break;
      }
      case PropertyNotify: {
        const XPropertyEvent& p = e.xproperty;
        // Deleting the property raises PropertyNotify too; only a new value carries a chunk.
        if (!incremental_ || p.window != window_ || p.atom != property_ || p.state != PropertyNewValue) break;
        Atom type = None;
        std::string chunk;
        if (!read_property(type, chunk) || received_.size() + chunk.size() > kMaxClipboardBytes) {
          finish_read({});
        } else if (chunk.empty()) {
          // An empty chunk marks the end. Decoding waits until now because a multi-byte character
          // may be split between two chunks.
          finish_read(decode(std::move(received_)));
        } else {
          received_ += chunk;
          // Restarted with each chunk, so the limit applies to the owner's silence and not to the
          // whole transfer.
          transfer_deadline_ = std::chrono::steady_clock::now() + kOwnerAnswerTimeout;
        }
        break;
      }
      default: break;
    }
  }

  // Serves another program's request for our text.
  void answer(const XSelectionRequestEvent& r) {
    Display* d = display_.get();
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = d;
    reply.xselection.requestor = r.requestor;
    reply.xselection.selection = r.selection;
    reply.xselection.target = r.target;
    reply.xselection.time = r.time;
    // None tells the requestor that it was refused; it is replaced only after a property has been
    // written.
    reply.xselection.property = None;
    const Atom property = r.property == None ? r.target : r.property;  // obsolete requestors
    x11::ErrorTrap trap(d);  // the requestor's window may be gone
    if (owned_ && r.selection == clipboard_) {
      if (r.target == targets_) {
        const Atom offered[] = {targets_, utf8_, text_atom_, XA_STRING};
        XChangeProperty(d, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered), 4);
        reply.xselection.property = property;
      } else if ((r.target == utf8_ || r.target == text_atom_ || r.target == XA_STRING) &&
                 text_.size() <= max_property_bytes_) {
        // The size check on the UTF-8 text covers Latin-1 as well, which is never longer. A
        // request for TEXT is answered with type UTF8_STRING, so the requestor learns the
        // encoding.
        const std::string bytes = r.target == XA_STRING ? utf8_to_latin1(text_) : text_;
        XChangeProperty(d, r.requestor, property, r.target == XA_STRING ? XA_STRING : utf8_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
        reply.xselection.property = property;
      }
    }
    // Sent on refusal too, or the requestor would keep waiting for an answer.
    XSendEvent(d, r.requestor, False, NoEventMask, &reply);
    (void)trap.failed();
  }

  x11::DisplayPtr display_;
  int wake_fd_;
  Window window_ = 0;
  Atom clipboard_ = None, utf8_ = None, targets_ = None, text_atom_ = None, incr_ = None, property_ = None;
  size_t max_property_bytes_ = 0;

  // Shared with callers, under mu_.
  std::mutex mu_;
  bool stopping_ = false;
  // Empty optional means no write is pending; an empty string is a real write that still takes the
  // selection.
  std::optional<std::string> pending_set_;
  std::vector<std::promise<std::string>> new_readers_;

  // Owned by "jx-clipboard".
  std::string text_;
  bool owned_ = false;
  std::vector<std::promise<std::string>> readers_;
  bool transfer_active_ = false;
  bool incremental_ = false;
  Atom transfer_target_ = None;
  std::string received_;
  SteadyTime transfer_deadline_{};

  JoinHandle thread_;  // last: joined before the members it uses go away
};

}  // namespace

Result<std::unique_ptr<Clipboard>> create_x11_clipboard(const std::string& display) {
  JX_ASSIGN_OR_RETURN(x11::DisplayPtr d, x11::open_display(display));
  // Non-blocking, so neither a wake nor the read that resets the counter can stall its thread.
  const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return Error("eventfd 失败");
  auto clipboard = std::make_unique<X11Clipboard>(std::move(d), wake_fd);
  JX_TRY(clipboard->start());
  return std::unique_ptr<Clipboard>(std::move(clipboard));
}

}  // namespace jx
