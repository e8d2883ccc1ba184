#pragma once
// What the game-streaming views keep between frames: the Moonlight section's fields as typed
// and the Sunshine card's choices. Everything the workers find is the controller's report.
// Main thread only.

#include <cstdint>
#include <string>

namespace jx {

struct MoonlightSectionState {
  bool loaded = false;  // the fields were filled from the report's stored settings
  std::string host;
  std::string app = "Desktop";
  std::string executable;
};

struct SunshineHostSectionState {
  bool enabled = false;
  uint8_t engine = 0;  // 0 installed Sunshine, 1 the bundled copy
  std::string install_folder;
};

}  // namespace jx
