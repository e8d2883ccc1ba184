#pragma once
// Start with the session: an XDG autostart entry "chenglan-remote.desktop" in
// $XDG_CONFIG_HOME/autostart (~/.config/autostart when unset) whose Exec line runs the program
// with "--tray", which starts it hidden in the tray. Autostart is on while that file exists and
// is a well-formed entry. Called on the UI thread; files are written whole.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace jx {

std::filesystem::path autostart_entry_path();

// The Exec value (before the Desktop Entry string escape) that runs `program` with "--tray":
// the path quoted, with '"', '`', '$' and '\' escaped inside the quotes and '%' doubled.
std::string autostart_exec_command(const std::filesystem::path& program);

// The whole entry file for `program`; an error when the path holds a line break or control
// character, which an Exec line cannot carry.
Result<std::string> autostart_entry_text(const std::filesystem::path& program);

// True when `text` is a desktop entry whose "[Desktop Entry]" group has a non-empty Exec and is
// not marked Hidden=true.
bool autostart_entry_is_well_formed(std::string_view text);

// Whether autostart is on; every problem reads as off.
bool autostart_enabled();

// Writes the entry for `program` (on) or removes it (off; an entry already gone counts as
// removed). Errors carry the system's text for the caller's own message.
Status set_autostart(bool on, const std::filesystem::path& program);

}  // namespace jx
