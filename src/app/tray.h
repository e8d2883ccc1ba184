#pragma once
// The tray as the rest of the shell sees it. This build has no tray icon yet: the icon is never
// ready (so closing the window exits), stopping it returns at once and no command arrives.

#include <cstdint>
#include <optional>

namespace jx {

enum class TrayCommand : uint8_t { kShow = 0, kLock = 1, kHelp = 2, kUpdates = 3, kIconClick = 4 };

inline bool tray_icon_ready() { return false; }
inline void stop_tray() {}
inline std::optional<TrayCommand> take_tray_command() { return std::nullopt; }

}  // namespace jx
