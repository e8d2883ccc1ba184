/*
 * Manages the file that starts the program with the desktop session. autostart_exec_command quotes
 * the program path, autostart_entry_text escapes that command again and wraps it in the entry, and
 * set_autostart writes or removes the file. autostart_enabled goes the other way: it reads the
 * same path back and lets autostart_entry_is_well_formed decide. No state is held in memory, so
 * the file alone carries the setting.
 */
#include "store/autostart.h"

#include <cstdlib>

#include "base/files.h"
#include "store/store_text.h"

namespace jx {
namespace {

// A relative or empty variable is ignored, which keeps the entry's path absolute and independent
// of the working directory; the last fallback is absolute for the same reason.
std::filesystem::path config_root() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    return std::filesystem::path(home) / ".config";
  }
  return std::filesystem::path("/nonexistent") / ".config";
}

}  // namespace

std::filesystem::path autostart_entry_path() {
  return config_root() / "autostart" / "chenglan-remote.desktop";
}

std::string autostart_exec_command(const std::filesystem::path& program) {
  std::string out = "\"";
  for (char c : program.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    // '%' starts a field code in an Exec line, so a literal one is doubled: /opt/50% gives
    // "/opt/50%%" --tray.
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  out += "\" --tray";
  return out;
}

Result<std::string> autostart_entry_text(const std::filesystem::path& program) {
  // Read as unsigned, since the bytes of a UTF-8 name are 0x80 and above and would be negative,
  // thus below 0x20, in a signed char.
  for (unsigned char c : program.string()) {
    if (c < 0x20 || c == 0x7f) {
      return Error("程序路径含有控制字符，无法写入自启动项", ErrorKind::kInvalidInput);
    }
  }
  // The Desktop Entry string escape: a backslash in a value is written as two.
  std::string exec;
  for (char c : autostart_exec_command(program)) {
    // Second escape layer: '$' in the path is \$ after quoting and \\$ in the file.
    if (c == '\\') exec.push_back('\\');
    exec.push_back(c);
  }
  return "[Desktop Entry]\nType=Application\nName=澄岚远程\nExec=" + exec +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

bool autostart_entry_is_well_formed(std::string_view text) {
  bool in_main_group = false;
  bool seen_group = false;
  bool has_exec = false;
  bool hidden = false;
  for (std::string_view line : store_detail::split_lines(text)) {
    line = store_detail::trim_white(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // The first group must be the main one.
      if (!seen_group && line != "[Desktop Entry]") return false;
      in_main_group = line == "[Desktop Entry]";
      seen_group = true;
      continue;
    }
    if (!seen_group) return false;
    if (!in_main_group) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view key = store_detail::trim_white(line.substr(0, eq));
    const std::string_view value = store_detail::trim_white(line.substr(eq + 1));
    // A repeated key overrides the earlier one, so a later empty Exec= makes the entry unusable.
    if (key == "Exec") has_exec = !value.empty();
    if (key == "Hidden") hidden = value == "true";
  }
  return has_exec && !hidden;
}

bool autostart_enabled() {
  auto text = read_file(autostart_entry_path());
  return text.ok() && autostart_entry_is_well_formed(*text);
}

Status set_autostart(bool on, const std::filesystem::path& program) {
  const auto path = autostart_entry_path();
  if (!on) return store_detail::remove_file_if_present(path);
  // The text is built before the file is touched, so a rejected path leaves an existing entry as
  // it was.
  JX_ASSIGN_OR_RETURN(std::string text, autostart_entry_text(program));
  return write_file_atomic(path, text);
}

}  // namespace jx
