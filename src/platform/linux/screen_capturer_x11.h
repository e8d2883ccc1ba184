#pragma once
// The X11 screen capturer: the whole root window of the default screen, through MIT-SHM when
// the server offers it, else through plain XGetImage. X pictures never contain the pointer, so
// while drawing is on (the start state) the pointer is blended in from its XFixes image.
//
// Pixels handed back with reuse_pixels that are those of one of its last pictures, unchanged,
// are brought up to date by fetching only what was drawn since that picture (the server's
// damage tells where); any other pixels are filled whole.
//
// The screen is fetched through a shared-memory band of about 1 MiB, a band of rows at a time,
// not through a segment the size of the screen. `refresh` rewrites its last picture where it is,
// band by band, so that a session needs no second picture.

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
