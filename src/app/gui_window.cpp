#include "app/gui_window.h"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "app/item_map.h"
#include "app/key_queue.h"
#include "app/app_settings.h"
#include "app/draw_gate.h"
#include "app/exit.h"
#include "app/gl_gui.h"
#include "app/graphics_selftest.h"
#include "app/own_window.h"
#include "app/sub_buffer.h"
#include "base/log.h"
#include "base/stage_timing.h"
#include "base/thread_checker.h"
#include "base/ui_thread.h"

namespace jx {
namespace {

std::atomic<bool> g_loop_ready{false};

// While the pointer drags the window, the loop follows it at about 120 passes a second.
constexpr int kDragFollowMs = 8;
// A frame whose drawing changed asks for the next one this much later, so that the toolkit's
// own animations (a fading backdrop, a window fitting its content) run to their end.
constexpr int kSettleFrameMs = 16;

class GlfwWindow final : public WindowPort {
 public:
  // The window's state is read from the window system once here and then kept from its
  // events: every frame asks for it, and each question would be a round trip to the server.
  explicit GlfwWindow(GLFWwindow* window)
      : window_(window),
        keyboard_(window),
        shown_(glfwGetWindowAttrib(window, GLFW_VISIBLE) != 0),
        iconified_(glfwGetWindowAttrib(window, GLFW_ICONIFIED) != 0),
        maximised_(glfwGetWindowAttrib(window, GLFW_MAXIMIZED) != 0),
        focused_(glfwGetWindowAttrib(window, GLFW_FOCUSED) != 0) {
    glfwSetWindowUserPointer(window, this);
    glfwSetDropCallback(window, [](GLFWwindow* w, int count, const char** paths) {
      auto* self = static_cast<GlfwWindow*>(glfwGetWindowUserPointer(w));
      for (int i = 0; i < count; ++i) self->dropped_.emplace_back(paths[i]);
    });
    // The window system lost the window's picture (uncovered, mapped again): draw it anew.
    // Only a mapped window is asked for its picture, whoever mapped it (the tray maps it on
    // a connection of its own).
    glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) {
      auto* self = static_cast<GlfwWindow*>(glfwGetWindowUserPointer(w));
      self->exposed_ = true;
      self->shown_ = true;
    });
    glfwSetWindowIconifyCallback(window, [](GLFWwindow* w, int iconified) {
      static_cast<GlfwWindow*>(glfwGetWindowUserPointer(w))->iconified_ = iconified != 0;
    });
    glfwSetWindowMaximizeCallback(window, [](GLFWwindow* w, int maximised) {
      static_cast<GlfwWindow*>(glfwGetWindowUserPointer(w))->maximised_ = maximised != 0;
    });
    // The toolkit's backend follows focus too: its callback is called on.
    toolkit_focus_ = glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int focused) {
      auto* self = static_cast<GlfwWindow*>(glfwGetWindowUserPointer(w));
      self->focused_ = focused != 0;
      if (self->toolkit_focus_ != nullptr) self->toolkit_focus_(w, focused);
    });
  }
  ~GlfwWindow() override {
    glfwSetWindowFocusCallback(window_, toolkit_focus_);
    glfwSetWindowIconifyCallback(window_, nullptr);
    glfwSetWindowMaximizeCallback(window_, nullptr);
    glfwSetWindowRefreshCallback(window_, nullptr);
    glfwSetDropCallback(window_, nullptr);
  }
  bool close_requested() override {
    JX_CHECK_THREAD(ui_thread_);
    return glfwWindowShouldClose(window_) != 0;
  }
  void cancel_close() override {
    JX_CHECK_THREAD(ui_thread_);
    glfwSetWindowShouldClose(window_, GLFW_FALSE);
  }
  void hide() override {
    JX_CHECK_THREAD(ui_thread_);
    glfwHideWindow(window_);
    shown_ = false;
  }
  void show_and_focus() override {
    JX_CHECK_THREAD(ui_thread_);
    glfwShowWindow(window_);
    shown_ = true;
    glfwRestoreWindow(window_);
    glfwFocusWindow(window_);
  }
  std::vector<std::string> take_dropped_files() override {
    JX_CHECK_THREAD(ui_thread_);
    return std::exchange(dropped_, {});
  }
  std::vector<KeyboardEvent> take_keyboard_events() override {
    JX_CHECK_THREAD(ui_thread_);
    return keyboard_.take_frame_events();
  }
  // Before the toolkit's new frame; true when more keys wait for the next frame.
  bool feed_keyboard() {
    JX_CHECK_THREAD(ui_thread_);
    return keyboard_.feed_frame();
  }
  // After the toolkit backend's new frame.
  void hide_held_presses() {
    JX_CHECK_THREAD(ui_thread_);
    keyboard_.hide_held_presses();
  }
  void set_input_note(std::function<void(std::string_view)> note) {
    JX_CHECK_THREAD(ui_thread_);
    keyboard_.set_input_note(std::move(note));
  }
  void minimise() override {
    JX_CHECK_THREAD(ui_thread_);
    glfwIconifyWindow(window_);
  }
  void toggle_maximise() override {
    JX_CHECK_THREAD(ui_thread_);
    if (maximised()) {
      glfwRestoreWindow(window_);
    } else {
      glfwMaximizeWindow(window_);
    }
  }
  bool maximised() override {
    JX_CHECK_THREAD(ui_thread_);
    return maximised_;
  }
  bool focused() override {
    JX_CHECK_THREAD(ui_thread_);
    return focused_;
  }
  bool minimised() override {
    JX_CHECK_THREAD(ui_thread_);
    return iconified_;
  }
  void focus() override {
    JX_CHECK_THREAD(ui_thread_);
    glfwFocusWindow(window_);
  }
  void start_drag() override {
    JX_CHECK_THREAD(ui_thread_);
    double x = 0;
    double y = 0;
    glfwGetCursorPos(window_, &x, &y);
    drag_from_ = ImVec2(static_cast<float>(x), static_cast<float>(y));
    dragging_ = true;
  }
  // Without decorations the program moves its own window: while the drag lasts, the window
  // follows the pointer so that the point first grabbed stays under it.
  void follow_drag() {
    JX_CHECK_THREAD(ui_thread_);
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
  // Shown and not minimised. A window manager that unmaps the window for its own reasons
  // leaves it counted as shown: frames are then drawn for nothing, never held back.
  bool visible() const { return shown_ && !iconified_; }
  bool exposed() const { return exposed_; }
  bool take_exposed() {
    JX_CHECK_THREAD(ui_thread_);
    return std::exchange(exposed_, false);
  }

 private:
  // The window is made on the thread that runs its frames; GLFW calls the callbacks there too.
  const ThreadChecker ui_thread_{ThreadChecker::kBindNow};
  GLFWwindow* window_;
  GlfwKeyboard keyboard_;
  std::vector<std::string> dropped_;
  bool dragging_ = false;
  bool exposed_ = false;
  bool shown_ = true;
  bool iconified_ = false;
  bool maximised_ = false;
  bool focused_ = false;
  GLFWwindowfocusfun toolkit_focus_ = nullptr;
  ImVec2 drag_from_;
};

std::string glfw_error_text() {
  const char* description = nullptr;
  glfwGetError(&description);
  return description != nullptr ? description : "GLFW error";
}

// Clears `area` (window pixels, origin top-left) of a window `height` pixels high, or only what
// of it lies around `covered`, which the frame fills with opaque pixels anyway. Leaves the
// scissor test off.
void clear_around(const PixelRect& area, int height, const std::optional<PixelRect>& covered) {
  const int area_left = area.x;
  const int area_top = area.y;
  const int area_right = static_cast<int>(area.right());
  const int area_bottom = static_cast<int>(area.bottom());
  glEnable(GL_SCISSOR_TEST);
  if (!covered) {
    glScissor(area_left, height - area_bottom, area_right - area_left, area_bottom - area_top);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
    return;
  }
  const int top = std::clamp(covered->y, area_top, area_bottom);
  const int bottom = std::clamp(static_cast<int>(covered->bottom()), top, area_bottom);
  const int left = std::clamp(covered->x, area_left, area_right);
  const int right = std::clamp(static_cast<int>(covered->right()), left, area_right);
  // The bands above, below, left and right of it, as (left, top, right, bottom).
  const int bands[4][4] = {{area_left, area_top, area_right, top},
                           {area_left, bottom, area_right, area_bottom},
                           {area_left, top, left, bottom},
                           {right, top, area_right, bottom}};
  for (const auto& band : bands) {
    if (band[2] <= band[0] || band[3] <= band[1]) continue;
    glScissor(band[0], height - band[3], band[2] - band[0], band[3] - band[1]);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  glDisable(GL_SCISSOR_TEST);
}

// Clears the window, or only what lies around `covered`.
void clear_window(const float clear[4], int width, int height, const std::optional<PixelRect>& covered) {
  glViewport(0, 0, width, height);
  glClearColor(clear[0], clear[1], clear[2], clear[3]);
  if (!covered) {
    glClear(GL_COLOR_BUFFER_BIT);
    return;
  }
  clear_around(PixelRect{0, 0, width, height}, height, covered);
}

// Draws `draw_data` only inside `parts` (window pixels): each part is cleared (but for what
// `covered` fills anyway) and the commands run once more, their clip rectangles cut to it.
void draw_parts(ImDrawData& draw_data, const std::vector<PixelRect>& parts, const float clear[4], int width,
                int height, const std::optional<PixelRect>& covered) {
  glViewport(0, 0, width, height);
  glClearColor(clear[0], clear[1], clear[2], clear[3]);
  for (const PixelRect& part : parts) clear_around(part, height, covered);
  std::vector<ImVec4> kept;
  for (const PixelRect& part : parts) {
    // The part in the frame's own coordinates, which the clip rectangles use.
    const ImVec2 scale = draw_data.FramebufferScale;
    const float x0 = draw_data.DisplayPos.x + static_cast<float>(part.x) / scale.x;
    const float y0 = draw_data.DisplayPos.y + static_cast<float>(part.y) / scale.y;
    const float x1 = x0 + static_cast<float>(part.width) / scale.x;
    const float y1 = y0 + static_cast<float>(part.height) / scale.y;
    kept.clear();
    for (int n = 0; n < draw_data.CmdListsCount; ++n) {
      for (ImDrawCmd& cmd : draw_data.CmdLists[n]->CmdBuffer) {
        kept.push_back(cmd.ClipRect);
        cmd.ClipRect = ImVec4(std::max(cmd.ClipRect.x, x0), std::max(cmd.ClipRect.y, y0), std::min(cmd.ClipRect.z, x1),
                              std::min(cmd.ClipRect.w, y1));
      }
    }
    ImGui_ImplOpenGL3_RenderDrawData(&draw_data);
    size_t next = 0;
    for (int n = 0; n < draw_data.CmdListsCount; ++n) {
      for (ImDrawCmd& cmd : draw_data.CmdLists[n]->CmdBuffer) cmd.ClipRect = kept[next++];
    }
  }
}

}  // namespace

struct MainWindow::Parts {
  GLFWwindow* window = nullptr;
  std::shared_ptr<GlGui> gui;
  std::unique_ptr<GlfwWindow> port;
  std::unique_ptr<ItemMapFile> item_map;
  DrawGate gate;
  WindowFrame frame;
  bool swap_waits = true;  // the swap waits for the display's refresh
  // Frames are put on the screen by copying the drawn parts of the back buffer, which then
  // keeps the whole picture (see run_frame); none when the driver cannot.
  std::unique_ptr<SubBufferCopy> sub_buffer;
  bool back_buffer_whole = false;
  // The framebuffer size of the last drawn frame.
  int drawn_width = 0;
  int drawn_height = 0;

  void run_frame(SharedApp& shared);
};

void post_window_wake() {
  if (g_loop_ready.load()) glfwPostEmptyEvent();
}

std::optional<int> caret_blink_wait_ms() {
  const ImGuiContext* context = ImGui::GetCurrentContext();
  if (context == nullptr || !context->IO.ConfigInputTextCursorBlink) return std::nullopt;
  if (context->ActiveId == 0 || context->InputTextState.ID != context->ActiveId) return std::nullopt;
  // The toolkit's blink: the caret shows while its time is at most 0 (just after an edit), then
  // for the first 0.8 s of every 1.2 s.
  constexpr float kPeriod = 1.2f;
  constexpr float kShown = 0.8f;
  const float time = context->InputTextState.CursorAnim;
  float wait = kShown - time;
  if (time > 0) {
    const float phase = std::fmod(time, kPeriod);
    wait = phase <= kShown ? kShown - phase : kPeriod - phase;
  }
  // Just past the change, so that the frame then sees it.
  return static_cast<int>(std::ceil(wait * 1000)) + 1;
}

Result<std::unique_ptr<MainWindow>> MainWindow::open(Clock& clock) {
  if (!glfwInit()) return Error{glfw_error_text()};
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
  glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, GLFW_FALSE);
  // The interface draws flat layers clipped by scissor rectangles and never tests depth or
  // stencil: without those buffers a software renderer keeps no second window-sized buffer.
  glfwWindowHint(GLFW_DEPTH_BITS, 0);
  glfwWindowHint(GLFW_STENCIL_BITS, 0);
  GLFWwindow* window = glfwCreateWindow(1000, 660, std::string(kWindowTitle).c_str(), nullptr, nullptr);
  if (window == nullptr) {
    Error error{glfw_error_text()};
    glfwTerminate();
    return error;
  }
  glfwSetWindowSizeLimits(window, 520, 400, GLFW_DONT_CARE, GLFW_DONT_CARE);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  graphics_log_write({kGlPainterTarget, GraphicsLogLevel::kInfo,
                      std::string("opengl renderer: ") + reinterpret_cast<const char*>(glGetString(GL_RENDERER))});

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  auto parts = std::make_unique<Parts>();
  parts->window = window;
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  // After the toolkit's backend installed its callbacks: the window's keyboard queue takes the
  // keys over and hands them to the toolkit frame by frame.
  parts->port = std::make_unique<GlfwWindow>(window);
  // Only a test driving the program through its window asks for the item map.
  parts->item_map = ItemMapFile::from_environment();
  if (ItemMapFile* map = parts->item_map.get()) {
    parts->port->set_input_note([map](std::string_view line) { map->note_input(line); });
  }
  ImGui_ImplOpenGL3_Init("#version 130");
  parts->gui = std::make_shared<GlGui>(std::make_shared<RepaintSchedule>(clock, post_window_wake));
  parts->sub_buffer = SubBufferCopy::create(window);
  // A session's frames are put on the screen by copies of the back buffer when the driver can;
  // the remote picture can then be drawn straight onto it (see GlGui).
  parts->gui->set_back_buffer_kept(parts->sub_buffer != nullptr);
  g_loop_ready.store(true);
  return std::unique_ptr<MainWindow>(new MainWindow(std::move(parts)));
}

MainWindow::MainWindow(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

MainWindow::~MainWindow() {
  g_loop_ready.store(false);
  // The keyboard queue gives the keys back to the toolkit while the window still exists.
  parts_->port.reset();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(parts_->window);
  glfwTerminate();
}

std::shared_ptr<GuiContext> MainWindow::gui() { return parts_->gui; }
WindowPort& MainWindow::port() { return *parts_->port; }
uint64_t MainWindow::native_id() const { return native_window_id(parts_->window); }
const WindowFrame& MainWindow::last_frame() const { return parts_->frame; }
uint64_t MainWindow::frames_drawn() const { return parts_->gate.frames_drawn(); }

void MainWindow::wait_and_run_frame(SharedApp& shared) {
  Parts& p = *parts_;
  const int wait_ms = p.port->exposed()    ? 0
                      : p.port->dragging() ? kDragFollowMs
                                           : p.gui->schedule().take_wait_ms(kIdleFrameWaitMs);
  glfwWaitEventsTimeout(wait_ms / 1000.0);
  p.run_frame(shared);
}

void MainWindow::Parts::run_frame(SharedApp& shared) {
  frame = WindowFrame{};
  frame.woke_us = stage_mark_us();
  port->follow_drag();
  bool fonts_changed = false;
  if (rebuild_fonts_for_zoom()) {
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
    fonts_changed = true;
  }
  // Keys that wait beyond this frame ask for the next one.
  if (port->feed_keyboard()) gui->repaint()->request_repaint_after(0);
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  port->hide_held_presses();
  apply_ui_zoom_to_frame_input();
  ImGui::NewFrame();
  float clear[4] = {1, 1, 1, 1};
  bool in_session = false;
  if (item_map) item_map->begin_frame();
  {
    std::lock_guard lock(shared.lock);
    shared.app->update(*port, *gui);
    if (shared.app->views.dark_theme) {
      clear[0] = 22 / 255.0f;
      clear[1] = 24 / 255.0f;
      clear[2] = 28 / 255.0f;
    }
    in_session = shared.app->connection.status().session_info.has_value();
    if (item_map) {
      item_map->end_frame(ui_zoom());
      item_map->note_frame_input();
    }
    ImGui::Render();
    // A picture the window showed by its copy alone, about to be drawn from its texture: the
    // texture takes it now, from the same frame of the session, before the frame is compared and
    // drawn.
    if (gui->note_shown_sizes(*ImGui::GetDrawData()) && shared.app->textures) shared.app->textures->catch_up();
  }
  frame.updated_us = stage_mark_us();
  // A blinking caret asks for a frame when it shows or hides.
  if (const std::optional<int> blink = caret_blink_wait_ms(); blink && port->visible()) {
    gui->repaint()->request_repaint_after(*blink);
  }

  // A session's pictures go to the screen as soon as they are drawn.
  if (swap_waits == in_session) {
    swap_waits = !in_session;
    glfwSwapInterval(swap_waits ? 1 : 0);
  }
  // The size the toolkit's frame was laid out for, which its backend read from the window.
  const ImGuiIO& io = ImGui::GetIO();
  const int width = static_cast<int>(std::lround(io.DisplaySize.x * io.DisplayFramebufferScale.x));
  const int height = static_cast<int>(std::lround(io.DisplaySize.y * io.DisplayFramebufferScale.y));
  DrawGate::Frame next;
  next.draw_data = ImGui::GetDrawData();
  std::copy(clear, clear + 4, next.clear_colour);
  next.textures = gui->take_texture_damage();
  next.everything_changed = fonts_changed;
  next.framebuffer_width = width;
  next.framebuffer_height = height;
  next.exposed = port->take_exposed();
  next.visible = port->visible();
  // A picture drawn by copy (the last frame's tells) costs less than the rest of the window.
  next.parts_of_any_size = gui->copies_used();
  const DrawPlan plan = gate.plan(next);
  if (gate.commands_changed()) gui->repaint()->request_repaint_after(kSettleFrameMs);
  if (!plan.draw) return;

  // When the driver can copy parts of the back buffer, every frame of a session is put on the
  // screen by such copies; the back buffer then keeps the whole picture, and the next frame draws
  // only its parts there. Outside a session frames swap, in step with the display's refresh, and
  // leave the back buffer undefined; but a frame that changed only parts of the window (a caret
  // blinking in a field) draws them alone and copies them, whatever the rest of the back buffer
  // holds: the screen shows the last frame around them.
  //
  // The driver learns a new window size only from a swap, and frames put on the screen by
  // copies of the back buffer make none: a resized window is swapped once first (showing the
  // last frame until this one replaces it), so that this frame is drawn at its new size.
  // This holds whether or not the back buffer is whole: a frame put on the screen by a copy at
  // a size the driver has not learnt is copied out of its old back buffer, past its end (an X
  // error that ends the program). Nor is a resized frame ever drawn in parts.
  const bool copy_all = sub_buffer != nullptr && in_session;
  const bool resized = width != drawn_width || height != drawn_height;
  drawn_width = width;
  drawn_height = height;
  if (resized && (back_buffer_whole || copy_all)) {
    glfwSwapBuffers(window);
    back_buffer_whole = false;
  }
  gui->prepare_copies(*ImGui::GetDrawData());
  const bool parts = sub_buffer != nullptr && !plan.whole && !resized && (back_buffer_whole || !in_session);
  if (parts) {
    draw_parts(*ImGui::GetDrawData(), plan.parts, clear, width, height, gui->covered_by_copy());
    frame.drawn_us = stage_mark_us();
    for (const PixelRect& part : plan.parts) sub_buffer->copy(part, height);
  } else {
    clear_window(clear, width, height, gui->covered_by_copy());
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    frame.drawn_us = stage_mark_us();
    if (copy_all) {
      sub_buffer->copy(PixelRect{0, 0, width, height}, height);
    } else {
      glfwSwapBuffers(window);
    }
    // A swap leaves the back buffer undefined; a copy leaves it whole.
    back_buffer_whole = copy_all;
  }
  frame.swapped_us = stage_mark_us();
  frame.drew = true;
}

Status run_main_window(Runtime& runtime, const AppOptions& options) {
  const UiThreadScope ui_thread;
  JX_ASSIGN_OR_RETURN(std::unique_ptr<MainWindow> window, MainWindow::open(*runtime.clock));
  // Host captures blank the program's own window (its codes, the approval dialog).
  if (const uint64_t id = window->native_id(); id != 0) runtime.facilities->capture_exclusion()->register_window(id);
  auto shared = std::make_shared<SharedApp>();
  shared->app = App::create(runtime, options);
  own_app_threads(runtime, shared, window->gui());
  runtime.shell.set_window_cells(window->native_id(), show_native_window, window->gui()->repaint());

  // Frames run until an exit request (the window's close or the tray's "退出"); the request
  // wakes the loop.
  while (!exit_requested(runtime)) window->wait_and_run_frame(*shared);

  // The exit: the runtime's threads end in order, then the window and the GL objects go.
  runtime.shell.clear_window_cells();
  (void)shut_down_runtime(runtime);
  release_app_for_exit(*shared);
  window.reset();
  join_background_at_exit(runtime);
  end_process_now();
}

}  // namespace jx
