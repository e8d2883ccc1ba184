#pragma once
// Keeps the program's own windows out of the pictures the host streams.
//
// Windows can ask the system to leave a window out of captures; X11 cannot, so the capturers
// blank the registered windows in every picture while exclusion is on. The GUI registers its
// windows by native id (an X11 window id); any thread may call these functions.

#include <cstdint>
#include <vector>

namespace jx {

void register_own_window(uint64_t native_id);
void unregister_own_window(uint64_t native_id);
// Turned on when sharing begins and off when the host session ends.
void set_capture_exclusion(bool exclude);
bool capture_exclusion_enabled();
// The registered windows while exclusion is on, else nothing.
std::vector<uint64_t> windows_to_exclude();

}  // namespace jx
