#pragma once
// The settings page's "Sunshine 被控端" card contents: enabling the host side for this run,
// choosing the installed Sunshine or the bundled copy, probing it, starting and stopping the
// bundled copy. The card only draws and records requests; the frame update serves them after
// the page was drawn (probe threads, the start thread) and fills the folder texts before it.
// Main thread only.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "views/moonlight_settings.h"
#include "views/view_state.h"

namespace jx {

inline constexpr const char* kSunshineReleaseUrl = "https://github.com/LizardByte/Sunshine/releases";
inline constexpr const char* kSunshineGuideUrl = "https://docs.lizardbyte.dev/projects/sunshine/latest/md_docs_2getting__started.html";

// What one probe found (the view's copy of the service's result).
struct SunshineProbeResult {
  std::string note;
  std::optional<uint16_t> port;
  bool executable_found = false;
  bool engine_answered = false;
  bool console_reachable = false;
};

// A bundled Sunshine started for this run; dropping the last reference ends it.
class SunshineRunningCopy {
 public:
  virtual ~SunshineRunningCopy() = default;
  // The exit status once it ended, none while it runs; an error text when it cannot be read.
  virtual std::variant<std::optional<int>, std::string> state() = 0;
};

using SunshineProbeSlot = FilledOnce<std::variant<SunshineProbeResult, std::string>>;
using SunshineBundleSlot = FilledOnce<std::variant<std::shared_ptr<SunshineRunningCopy>, std::string>>;

struct SunshineHostSectionState {
  bool enabled = false;
  uint8_t engine = 0;  // 0 installed Sunshine, 1 the bundled copy
  std::string install_folder;
  std::shared_ptr<SunshineProbeSlot> probe;
  std::shared_ptr<SunshineBundleSlot> bundle;
  std::optional<int64_t> reprobe_deadline_ms;

  // Filled by the frame update before drawing.
  std::string default_install_folder;
  std::string bundle_folder;        // the bundled copy's folder, or empty with `bundle_folder_error`
  std::string bundle_folder_error;

  // What the card asked for in this frame; the frame update serves it and clears it.
  enum class Request : uint8_t { kNone, kProbe, kDelayedProbe, kStartBundle, kOpenUrl };
  Request request = Request::kNone;
  std::string probe_folder;  // kProbe, kDelayedProbe
  std::string url;           // kOpenUrl
};

// The folder the card probes: the trimmed install folder, or the bundled copy's folder.
std::string sunshine_section_folder(const SunshineHostSectionState& state);

// Draws the card's contents. `now_ms` is the frame's clock reading (for the re-probe window).
void sunshine_host_settings(ViewState& vs, SunshineHostSectionState& state, int64_t now_ms);

}  // namespace jx
