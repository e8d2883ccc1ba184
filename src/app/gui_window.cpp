#include "app/gui_window.h"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "app/exit.h"
#include "app/graphics_selftest.h"
#include "app/item_map.h"
#include "app/key_queue.h"
#include "app/app_settings.h"
#include "app/own_window.h"
#include "base/clock.h"
#include "base/log.h"
// The exit path of the loop.
#include "app/exit.h"

namespace jx {
namespace {

std::atomic<bool> g_loop_ready{false};

// Keeps the earliest repaint asked for; the loop waits no longer than that.
class GlfwRepaint final : public RepaintHandle {
 public:
  explicit GlfwRepaint(std::thread::id ui_thread) : ui_thread_(ui_thread) {}
  void request_repaint_after(int delay_ms) override {
    const int64_t due = default_clock().monotonic_ms() + std::max(0, delay_ms);
    int64_t current = due_ms_.load();
    while (due < current && !due_ms_.compare_exchange_weak(current, due)) {
    }
    if (std::this_thread::get_id() != ui_thread_) post_window_wake();
  }
  // Milliseconds until the earliest requested repaint, at most `cap_ms`; resets the request.
  int take_wait_ms(int cap_ms) {
    const int64_t due = due_ms_.exchange(INT64_MAX);
    if (due == INT64_MAX) return cap_ms;
    return static_cast<int>(std::clamp<int64_t>(due - default_clock().monotonic_ms(), 0, cap_ms));
  }

 private:
  std::thread::id ui_thread_;
  std::atomic<int64_t> due_ms_{INT64_MAX};
};

class GlfwGui final : public GuiContext {
 public:
  GlfwGui() : repaint_(std::make_shared<GlfwRepaint>(std::this_thread::get_id())) {}
  std::shared_ptr<RepaintHandle> repaint() override { return repaint_; }
  GlfwRepaint& loop_repaint() { return *repaint_; }
  uint32_t max_texture_side() override {
    GLint side = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &side);
    return side > 0 ? static_cast<uint32_t>(side) : 0;
  }
  TextureId load_texture(std::string_view, const CapturedFrame& picture) override {
    GLuint id = 0;
    glGenTextures(1, &id);
    upload(id, picture);
    return id;
  }
  TextureId load_texture_nearest(std::string_view, const CapturedFrame& picture) override {
    GLuint id = 0;
    glGenTextures(1, &id);
    upload(id, picture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    return id;
  }
  void replace_texture(TextureId texture, const CapturedFrame& picture) override {
    upload(static_cast<GLuint>(texture), picture);
  }
  void release_texture(TextureId texture) override {
    const GLuint id = static_cast<GLuint>(texture);
    glDeleteTextures(1, &id);
  }

 private:
  static void upload(GLuint id, const CapturedFrame& picture) {
    glBindTexture(GL_TEXTURE_2D, id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(picture.width),
                 static_cast<GLsizei>(picture.height), 0, GL_RGBA, GL_UNSIGNED_BYTE, picture.rgba.data());
  }
  std::shared_ptr<GlfwRepaint> repaint_;
};

class GlfwWindow final : public WindowPort {
 public:
  // After the toolkit's backend installed its callbacks: the keyboard queue takes over keys.
  explicit GlfwWindow(GLFWwindow* window) : window_(window), keyboard_(window) {
    glfwSetWindowUserPointer(window, this);
    glfwSetDropCallback(window, [](GLFWwindow* w, int count, const char** paths) {
      auto* self = static_cast<GlfwWindow*>(glfwGetWindowUserPointer(w));
      for (int i = 0; i < count; ++i) self->dropped_.emplace_back(paths[i]);
    });
  }
  bool close_requested() override { return glfwWindowShouldClose(window_) != 0; }
  void cancel_close() override { glfwSetWindowShouldClose(window_, GLFW_FALSE); }
  void hide() override { glfwHideWindow(window_); }
  void show_and_focus() override {
    glfwShowWindow(window_);
    glfwRestoreWindow(window_);
    glfwFocusWindow(window_);
  }
  std::vector<std::string> take_dropped_files() override { return std::exchange(dropped_, {}); }
  std::vector<KeyboardEvent> take_keyboard_events() override { return keyboard_.take_frame_events(); }
  // Before the toolkit's new frame; true when more keys wait for the next frame.
  bool feed_keyboard() { return keyboard_.feed_frame(); }
  void minimise() override { glfwIconifyWindow(window_); }
  void toggle_maximise() override {
    if (maximised()) {
      glfwRestoreWindow(window_);
    } else {
      glfwMaximizeWindow(window_);
    }
  }
  bool maximised() override { return glfwGetWindowAttrib(window_, GLFW_MAXIMIZED) != 0; }
  bool focused() override { return glfwGetWindowAttrib(window_, GLFW_FOCUSED) != 0; }
  bool minimised() override { return glfwGetWindowAttrib(window_, GLFW_ICONIFIED) != 0; }
  void focus() override { glfwFocusWindow(window_); }
  void start_drag() override {
    double x = 0;
    double y = 0;
    glfwGetCursorPos(window_, &x, &y);
    drag_from_ = ImVec2(static_cast<float>(x), static_cast<float>(y));
    dragging_ = true;
  }
  // Without decorations the program moves its own window: while the drag lasts, the window
  // follows the pointer so that the point first grabbed stays under it.
  void follow_drag() {
    if (!dragging_) return;
    if (glfwGetMouseButton(window_, GLFW_MOUSE_BUTTON_LEFT) != GLFW_PRESS) {
      dragging_ = false;
      return;
    }
    double x = 0;
    double y = 0;
    glfwGetCursorPos(window_, &x, &y);
    int left = 0;
    int top = 0;
    glfwGetWindowPos(window_, &left, &top);
    const int dx = static_cast<int>(x - drag_from_.x);
    const int dy = static_cast<int>(y - drag_from_.y);
    if (dx != 0 || dy != 0) glfwSetWindowPos(window_, left + dx, top + dy);
  }
  bool dragging() const { return dragging_; }

 private:
  GLFWwindow* window_;
  GlfwKeyboard keyboard_;
  std::vector<std::string> dropped_;
  bool dragging_ = false;
  ImVec2 drag_from_;
};

std::string glfw_error_text() {
  const char* description = nullptr;
  glfwGetError(&description);
  return description != nullptr ? description : "GLFW error";
}

}  // namespace

void post_window_wake() {
  if (g_loop_ready.load()) glfwPostEmptyEvent();
}

Status run_main_window(Runtime& runtime, const AppOptions& options) {
  if (!glfwInit()) return Error{glfw_error_text()};
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
  glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, GLFW_FALSE);
  GLFWwindow* window = glfwCreateWindow(1000, 660, std::string(kWindowTitle).c_str(), nullptr, nullptr);
  if (window == nullptr) {
    Error error{glfw_error_text()};
    glfwTerminate();
    return error;
  }
  glfwSetWindowSizeLimits(window, 520, 400, GLFW_DONT_CARE, GLFW_DONT_CARE);
  register_main_window(window);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  graphics_log_write({kGlPainterTarget, GraphicsLogLevel::kInfo,
                      std::string("opengl renderer: ") + reinterpret_cast<const char*>(glGetString(GL_RENDERER))});

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 130");

  auto gui = std::make_shared<GlfwGui>();
  auto shared = std::make_shared<SharedApp>();
  shared->app = App::create(runtime, options);
  own_app_threads(runtime, shared, gui);
  GlfwWindow port(window);
  runtime.shell.set_window_cells(native_window_id(window), show_native_window, gui->repaint());
  g_loop_ready.store(true);
  // Only a test driving the program through its window asks for the map.
  const std::unique_ptr<ItemMapFile> item_map = ItemMapFile::from_environment();

  // Frames run until an exit request (the window's close or the tray's "退出"); the request
  // wakes the loop.
  while (!exit_requested(runtime)) {
    glfwWaitEventsTimeout(port.dragging() ? 0.008 : gui->loop_repaint().take_wait_ms(900) / 1000.0);
    port.follow_drag();
    if (rebuild_fonts_for_zoom()) {
      ImGui_ImplOpenGL3_DestroyFontsTexture();
      ImGui_ImplOpenGL3_CreateFontsTexture();
    }
    if (port.feed_keyboard()) gui->repaint()->request_repaint_after(0);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    apply_ui_zoom_to_frame_input();
    ImGui::NewFrame();
    float clear[4] = {1, 1, 1, 1};
    if (item_map) item_map->begin_frame();
    {
      std::lock_guard lock(shared->lock);
      shared->app->update(port, *gui);
      if (shared->app->views.dark_theme) {
        clear[0] = 22 / 255.0f;
        clear[1] = 24 / 255.0f;
        clear[2] = 28 / 255.0f;
      }
    }
    if (item_map) item_map->end_frame(ui_zoom());
    ImGui::Render();
    int width = 0;
    int height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(clear[0], clear[1], clear[2], clear[3]);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
  }

  // The exit: the runtime's threads end in order, then the window and the GL objects go.
  runtime.shell.clear_window_cells();
  (void)shut_down_runtime(runtime);
  release_app_for_exit(*shared);
  g_loop_ready.store(false);
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
  end_process_now();
}

}  // namespace jx
