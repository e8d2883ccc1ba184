#pragma once
// The graphics log and the graphics self-test.
//
// The graphics log keeps the OpenGL diagnostics of the program's own window and context code in
// the start-up log and notices which kind of context was chosen. The self-test
// ("--graphics-selftest", "--graphics-compat-selftest") opens a small window, paints its left
// half red and its right half green, reads two pixels back and prints one verdict line: exit
// code 0 pass, 1 failure (no window, no compatibility context when one was asked for, wrong
// pixels), 2 when no framebuffer arrived before the watchdog.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace jx {

enum class GraphicsLogLevel : uint8_t { kError, kWarning, kInfo, kDebug };

// Targets of the records: the window and context code (every target under it), the vertex-array
// setup, the shader-version choice and the painter.
inline constexpr std::string_view kGlWindowTarget = "app::gui_window";
inline constexpr std::string_view kGlVaoTarget = "app::gl_vao";
inline constexpr std::string_view kGlShaderVersionTarget = "app::gl_shader_version";
inline constexpr std::string_view kGlPainterTarget = "app::gl_painter";

inline constexpr std::string_view kCompatContextLine = "WGL context selected: desktop GL 2.1 compatibility";
inline constexpr std::string_view kGraphicsOk = "GRAPHICS_SELFTEST_OK";
inline constexpr std::string_view kGraphicsFail = "GRAPHICS_SELFTEST_FAIL ";
inline constexpr std::string_view kGraphicsCompatMissing =
    "GRAPHICS_SELFTEST_FAIL desktop compatibility request was not selected";

struct GraphicsLogRecord {
  std::string_view target;
  GraphicsLogLevel level = GraphicsLogLevel::kInfo;
  std::string_view text;
};

// True for the OpenGL targets above ("app::gui_window" and anything under it; the others exact).
bool graphics_log_enabled(std::string_view target);
// Writes an enabled record to the start-up log (with a time stamp) when it is an error or a
// warning, or when its text is one of the kept diagnostics ("WGL context…", "…opengl renderer:…",
// "Shader header:…", "Shader version:…", "SRGB …", "VAO …"); marks the compatibility context when
// the text is exactly `kCompatContextLine`. Any thread.
void graphics_log_write(const GraphicsLogRecord& record);
void graphics_log_flush();
// Whether `kCompatContextLine` was written in this process.
bool graphics_compat_context_selected();

struct PixelRgb {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
};
// The pixel check: left clearly red, right clearly green.
bool graphics_pixels_pass(PixelRgb left, PixelRgb right);

struct GraphicsSelftestOptions {
  bool compat = false;             // "--graphics-compat-selftest": ask for desktop GL 2.1
  int64_t watchdog_ms = 30'000;
  // What the frame paints (opaque RGBA as IM_COL32 packs it); tests paint wrong pictures.
  uint32_t left_colour = 0xFF0000FF;   // red
  uint32_t right_colour = 0xFF00FF00;  // green
  bool never_read_back = false;        // tests: the framebuffer never arrives
};

// Runs the window and returns the exit code, 0 or 1, after writing the verdict line. When the
// watchdog fires first it writes its line and ends the process with code 2. Main thread.
int run_graphics_selftest(const GraphicsSelftestOptions& options);

// The options the command line asks for ("--graphics-compat-selftest" anywhere).
GraphicsSelftestOptions graphics_selftest_options(const std::vector<std::string>& args);

}  // namespace jx
