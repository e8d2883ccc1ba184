// What a peer sends inside a session and the viewer or host acts on, beyond the body decoders:
// the name of an offered file (becomes a file name in the downloads folder), pointer reports
// (stored for drawing), and picture frames (decoded and laid into the remote picture). The first
// byte picks the path; the rest is its input, a series of bodies for the stateful ones.
//
// A stored file name is one plain name; an accepted pointer report leaves a drawable pointer;
// the assembled picture always holds exactly width * height RGBA pixels.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.h"
#include "model/remote_frame.h"
#include "proto/messages.h"
#include "session/cursor_feedback_viewer.h"
#include "session/file_transfer_receive.h"
#include "session/viewer_video.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void check_file_name(const std::string& name) {
  check(!name.empty() && name.size() <= jx::kMaxStoredNameBytes);
  check(name != "." && name != "..");
  for (char c : name) check(c != '/' && c != '\\' && c != '\0' && static_cast<unsigned char>(c) >= 0x20);
  check(jx::sanitize_file_name(name) == name);
}

// Bodies cut from the input: each a 16-bit length (big-endian) and its bytes.
std::vector<jx::Bytes> bodies(FuzzedDataProvider& input) {
  std::vector<jx::Bytes> out;
  while (input.remaining_bytes() > 0 && out.size() < 64) {
    const size_t length = input.ConsumeIntegral<uint16_t>();
    out.push_back(input.ConsumeBytes<uint8_t>(length));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FuzzedDataProvider input(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      check_file_name(jx::sanitize_file_name(input.ConsumeRemainingBytesAsString()));
      break;
    case 1: {
      jx::RemoteFrame frame;
      frame.picture_serial = 1;  // a picture was completed: reports count from now on
      for (const jx::Bytes& body : bodies(input)) {
        auto control = jx::parse_control(body);
        if (!control.ok()) continue;
        const auto* report = std::get_if<jx::CursorFeedback>(&control->value);
        if (report == nullptr) continue;
        if (jx::accept_cursor_feedback(frame, *report)) {
          const jx::RemoteCursor& cursor = frame.cursor;
          check(cursor.space_width > 0 && cursor.space_height > 0);
          check(cursor.x < cursor.space_width && cursor.y < cursor.space_height);
          if (cursor.shape) {
            check(cursor.shape->width >= 1 && cursor.shape->width <= jx::kMaxCursorSide);
            check(cursor.shape->height >= 1 && cursor.shape->height <= jx::kMaxCursorSide);
            check(cursor.shape->rgba.size() == size_t{cursor.shape->width} * cursor.shape->height * 4);
          }
        }
      }
      break;
    }
    case 2: {
      jx::ViewerVideo video(1);  // JPEG tiles: the H.264 path has its own target
      jx::SharedRemoteFrame shared;
      int64_t now_ms = 0;
      for (const jx::Bytes& body : bodies(input)) {
        auto frame = jx::parse_video_frame(body);
        if (!frame.ok()) continue;
        (void)video.handle(*frame, shared, ++now_ms);
        shared.with([](jx::RemoteFrame& picture) {
          check(picture.pixels.size() == size_t{picture.width} * picture.height * 4);
          check(picture.width <= jx::kMaxVideoSide && picture.height <= jx::kMaxVideoSide);
        });
      }
      break;
    }
  }
  return 0;
}
