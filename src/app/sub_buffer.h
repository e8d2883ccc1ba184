#pragma once
// Putting parts of the window's back buffer on the screen (GLX_MESA_copy_sub_buffer) without a
// swap: the back buffer keeps the whole picture, so that the next frame needs to draw only what
// changed. Drivers without the extension draw whole frames and swap. Main thread, with the
// window's context current.

#include <memory>

#include "base/rect.h"

struct GLFWwindow;

namespace jx {

class SubBufferCopy {
 public:
  // None when the driver cannot copy parts of the back buffer.
  static std::unique_ptr<SubBufferCopy> create(GLFWwindow* window);
  virtual ~SubBufferCopy() = default;
  // Copies `part` (window pixels, origin top-left) of the back buffer onto the window, whose
  // framebuffer is `framebuffer_height` pixels high.
  virtual void copy(const PixelRect& part, int framebuffer_height) = 0;
};

}  // namespace jx
