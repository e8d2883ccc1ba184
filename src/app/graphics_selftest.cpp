/*
 * Opens a small GLFW window, has ImGui paint its two halves in different colours, reads one pixel
 * from each half and turns the result into an exit code and a verdict line. A watchdog thread runs
 * beside the main thread for the whole test and ends the process if it takes too long. The log
 * functions filter records by target and text, and set a process-wide flag when the compatibility
 * line passes through, which the test consults after its window is gone.
 */
#include "app/graphics_selftest.h"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"

namespace jx {
namespace {

// Atomic because records may be written on any thread; once set it stays set for the life of the
// process.
std::atomic<bool> g_compat_selected{false};

constexpr int kWindowWidth = 240;
constexpr int kWindowHeight = 120;

// The watchdog: ends the process with code 2 unless disarmed first.
class Watchdog {
 public:
  explicit Watchdog(int64_t limit_ms) {
    Result<JoinHandle> started = spawn_thread("jx-gfx-watchdog", [this, limit_ms] {
      std::unique_lock lock(mutex_);
      // Returns the predicate's value, so disarming before the wait begins is noticed too; false
      // means the time ran out.
      if (cv_.wait_for(lock, std::chrono::milliseconds(limit_ms), [this] { return disarmed_; })) return;
      log_line_timestamped(std::string(kGraphicsFail) + "the GUI framebuffer did not arrive in time");
      std::fflush(nullptr);
      // Skips destructors and exit handlers, which could block behind a hung main thread; buffered
      // output is therefore flushed first. The mutex is still held, so a destructor arriving now
      // cannot disarm any more.
      _exit(2);
    });
    // Without its watchdog the self-test still runs; only a hang is no longer cut short.
    if (started.ok()) thread_ = std::move(started).value();
  }
  // The thread uses this object's members, so it must have ended before they are destroyed.
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      disarmed_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool disarmed_ = false;
  JoinHandle thread_;
};

std::string selftest_glfw_error() {
  const char* description = nullptr;
  glfwGetError(&description);
  return description != nullptr ? description : "GLFW error";
}

void on_glfw_error(int, const char* description) {
  graphics_log_write({kGlWindowTarget, GraphicsLogLevel::kError, description != nullptr ? description : ""});
}

// OpenGL counts rows from the bottom: in a window 120 high, row 60 from the top is GL row 59.
// Needs the context current.
PixelRgb read_pixel(int x, int y_from_top, int height) {
  uint8_t rgba[4] = {0, 0, 0, 0};
  glReadPixels(x, height - 1 - y_from_top, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  return PixelRgb{rgba[0], rgba[1], rgba[2]};
}

std::string pixel_text(PixelRgb p) {
  return "(" + std::to_string(p.r) + "," + std::to_string(p.g) + "," + std::to_string(p.b) + ")";
}

// The frames: paint, read the two pixels back once the framebuffer is at least 4 × 2, verdict.
bool run_frames(GLFWwindow* window, const GraphicsSelftestOptions& options) {
  bool verdict = false;
  while (!glfwWindowShouldClose(window)) {
    glfwPollEvents();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    ImDrawList* background = ImGui::GetBackgroundDrawList();
    background->AddRectFilled(ImVec2(0, 0), size, options.right_colour);
    // Drawn after the full-window rectangle, so it covers the left half and leaves the other
    // colour on the right.
    background->AddRectFilled(ImVec2(0, 0), ImVec2(size.x / 2, size.y), options.left_colour);
    ImGui::Render();
    int width = 0;
    int height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    // At 240x120 the samples are columns 60 and 180 of row 60, the middle of each half. The
    // minimum of 4 x 2 keeps the columns apart, at 1 and 3.
    if (!options.never_read_back && width >= 4 && height >= 2) {
      glFinish();
      // Read before the swap, which leaves the back buffer's contents undefined.
      const PixelRgb left = read_pixel(width / 4, height / 2, height);
      const PixelRgb right = read_pixel(3 * width / 4, height / 2, height);
      verdict = graphics_pixels_pass(left, right);
      log_line_timestamped("graphics self-test framebuffer " + std::to_string(width) + "x" + std::to_string(height) +
                           " left " + pixel_text(left) + " right " + pixel_text(right) +
                           " pass " + (verdict ? "true" : "false"));
      glfwSetWindowShouldClose(window, GLFW_TRUE);
    }
    glfwSwapBuffers(window);
  }
  return verdict;
}

}  // namespace

bool graphics_log_enabled(std::string_view target) {
  // The "::" keeps out targets that merely begin alike: "app::gui_window::x" passes,
  // "app::gui_window2" does not.
  if (target == kGlWindowTarget || target.starts_with(std::string(kGlWindowTarget) + "::")) return true;
  return target == kGlVaoTarget || target == kGlShaderVersionTarget || target == kGlPainterTarget;
}

void graphics_log_write(const GraphicsLogRecord& record) {
  if (!graphics_log_enabled(record.target)) return;
  const std::string_view text = record.text;
  // Comes before the filter on what is kept, so the flag does not depend on the record's level.
  if (text == kCompatContextLine) g_compat_selected.store(true);
  const bool kept = record.level == GraphicsLogLevel::kError || record.level == GraphicsLogLevel::kWarning ||
                    text.starts_with("WGL context") || text.find("opengl renderer:") != std::string_view::npos ||
                    text.starts_with("Shader header:") || text.starts_with("Shader version:") ||
                    text.starts_with("SRGB ") || text.starts_with("VAO ");
  if (kept) log_line_timestamped(text);
}

void graphics_log_flush() {}

bool graphics_compat_context_selected() { return g_compat_selected.load(); }

bool graphics_pixels_pass(PixelRgb left, PixelRgb right) {
  // The main channel must be 241 to 255 and the other two 0 to 15, which tolerates slight
  // rounding: (250,3,0) passes as left, (240,0,0) fails.
  return left.r >= 241 && left.g < 16 && left.b < 16 && right.g >= 241 && right.r < 16 && right.b < 16;
}

GraphicsSelftestOptions graphics_selftest_options(const std::vector<std::string>& args) {
  GraphicsSelftestOptions options;
  options.compat = std::find(args.begin(), args.end(), "--graphics-compat-selftest") != args.end();
  return options;
}

int run_graphics_selftest(const GraphicsSelftestOptions& options) {
  // Made first and destroyed last, so the limit also covers GLFW's start and the teardown; each
  // return disarms it.
  Watchdog watchdog(options.watchdog_ms);
  auto fail = [](std::string_view reason) {
    log_line_timestamped(std::string(kGraphicsFail) + std::string(reason));
    return 1;
  };
  // Set before glfwInit so that errors during initialisation are logged too.
  glfwSetErrorCallback(on_glfw_error);
  if (!glfwInit()) return fail(selftest_glfw_error());
  if (options.compat) {
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 2);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 1);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_ANY_PROFILE);
  } else {
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  }
  GLFWwindow* window = glfwCreateWindow(kWindowWidth, kWindowHeight, "Chenglan graphics test", nullptr, nullptr);
  if (window == nullptr) {
    // Copied before glfwTerminate, after which GLFW's description string is no longer valid.
    const std::string error = selftest_glfw_error();
    glfwTerminate();
    return fail(error);
  }
  glfwMakeContextCurrent(window);
  if (options.compat) {
    // The desktop 2.1 request was served (any profile): the compatibility context.
    graphics_log_write({kGlWindowTarget, GraphicsLogLevel::kInfo, kCompatContextLine});
  }
  const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  graphics_log_write({kGlPainterTarget, GraphicsLogLevel::kInfo,
                      std::string("opengl renderer: ") + (renderer != nullptr ? renderer : "unknown")});
  // GLSL 1.20 belongs to GL 2.1 and 1.30 to GL 3.0, matching the context requested above.
  const char* shader_version = options.compat ? "#version 120" : "#version 130";
  graphics_log_write({kGlShaderVersionTarget, GraphicsLogLevel::kInfo, std::string("Shader version: ") + shader_version});

  ImGuiContext* context = ImGui::CreateContext();
  // Keeps ImGui from reading or writing its settings file.
  ImGui::GetIO().IniFilename = nullptr;
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init(shader_version);
  const bool verdict = run_frames(window, options);
  // The renderer backend deletes its GL objects here, so the window and its context must still
  // exist; both backends go before the ImGui context they are attached to.
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext(context);
  glfwDestroyWindow(window);
  glfwTerminate();

  if (options.compat && !graphics_compat_context_selected()) {
    log_line_timestamped(kGraphicsCompatMissing);
    return 1;
  }
  if (!verdict) return fail("the GUI's pixels were missing or incorrect");
  log_line_timestamped(kGraphicsOk);
  return 0;
}

}  // namespace jx
