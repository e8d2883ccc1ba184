// Kept apart because the native GLFW and GLX headers pull in Xlib, whose macros clash with our
// own names.
#include "app/sub_buffer.h"

#include <cstring>

#define GLFW_EXPOSE_NATIVE_X11
#define GLFW_EXPOSE_NATIVE_GLX
#include <GL/glx.h>
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>

namespace jx {
namespace {

using CopySubBuffer = void (*)(::Display*, GLXDrawable, int, int, int, int);

// True when the space-separated extension list `list` names `name`.
bool lists(const char* list, const char* name) {
  // A hit counts when it is a whole word, because one extension's name can be the beginning of
  // another's. With the list "GLX_foo_bar GLX_foo" and the name "GLX_foo", the first hit is
  // followed by '_' and passed over; the second follows a space and ends the string, so the result
  // is true. A null list gives false.
  const size_t length = std::strlen(name);
  for (const char* at = list; at != nullptr && (at = std::strstr(at, name)) != nullptr; at += length) {
    const bool starts = at == list || at[-1] == ' ';
    const bool ends = at[length] == '\0' || at[length] == ' ';
    if (starts && ends) return true;
  }
  return false;
}

class GlxSubBufferCopy final : public SubBufferCopy {
 public:
  GlxSubBufferCopy(::Display* display, GLXDrawable drawable, CopySubBuffer copy_function)
      : display_(display), drawable_(drawable), copy_(copy_function) {}
  void copy(const PixelRect& part, int framebuffer_height) override {
    // GLX counts y from the bottom edge, so the part's lower edge becomes its origin: bottom() 150
    // in a framebuffer 600 high gives y 450.
    copy_(display_, drawable_, part.x, framebuffer_height - static_cast<int>(part.bottom()), part.width, part.height);
  }

 private:
  ::Display* display_;
  GLXDrawable drawable_;
  CopySubBuffer copy_;
};

}  // namespace

std::unique_ptr<SubBufferCopy> SubBufferCopy::create(GLFWwindow* window) {
  ::Display* display = glfwGetX11Display();
  const GLXWindow drawable = glfwGetGLXWindow(window);
  if (display == nullptr || drawable == 0) return nullptr;
  // Checked before the lookup, since glXGetProcAddressARB may return a non-null pointer for a
  // function the driver does not support.
  if (!lists(glXQueryExtensionsString(display, DefaultScreen(display)), "GLX_MESA_copy_sub_buffer")) return nullptr;
  auto copy = reinterpret_cast<CopySubBuffer>(
      glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXCopySubBufferMESA")));
  if (copy == nullptr) return nullptr;
  return std::make_unique<GlxSubBufferCopy>(display, drawable, copy);
}

}  // namespace jx
