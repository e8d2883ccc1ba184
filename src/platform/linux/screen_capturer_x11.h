#pragma once
// The X11 screen capturer: the whole root window of the default screen, through MIT-SHM when
// the server offers it, else through plain XGetImage. X pictures never contain the pointer, so
// while drawing is on (the start state) the pointer is blended in from its XFixes image.
//
// Pixels handed back with reuse_pixels that are those of one of its last pictures, unchanged,
// are brought up to date by converting only what was drawn since that picture (the server's
// damage tells where); any other pixels are filled whole. `refresh` rewrites its last picture
// where it is, only in the rows drawn on, so that a session needs no second picture.
//
// Each picture reads the screen in one request: the smallest rectangle holding all that was
// drawn since, or the whole screen once most of it was drawn on. So a picture shows one moment
// of the screen, never the top of one and the bottom of a later one while it moves. The shared
// memory it reads through holds the whole screen.

#include <memory>
#include <string>

#include "base/result.h"
#include "platform/capture_exclusion.h"
#include "platform/screen_capturer.h"

namespace jx {

inline constexpr std::string_view kShmCaptureError = "XShmGetImage 失败";
inline constexpr std::string_view kPlainCaptureError = "XGetImage 失败";

struct X11CaptureOptions {
  std::string display;  // empty: DISPLAY
  bool allow_shm = true;
  // The windows to blank while exclusion is on; none when null.
  std::shared_ptr<const CaptureExclusion> exclusion;
};

// Fails with the reason (no display, or a screen of no size).
Result<std::unique_ptr<ScreenCapturer>> create_x11_capturer(const X11CaptureOptions& options = {});

}  // namespace jx
