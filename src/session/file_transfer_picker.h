#pragma once
// Choosing a file to send: the desktop's file-selection dialog (zenity), run as a separate
// program so that the frame never waits for it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace jx {

inline constexpr std::string_view kFilePickerError = "文件选择器错误 {}";
// The dialog program is not installed; {} is its name.
inline constexpr std::string_view kFilePickerMissing = "无法打开文件选择器：本机没有安装 {}，请先安装它";

using PickedFile = Result<std::optional<std::filesystem::path>>;

// Shows the open-file dialog and waits for the user. The chosen path; none when the user
// cancelled; kFilePickerMissing naming the program when it is not installed; or "文件选择器错误
// 0x…" with the dialog's exit status (or the system's error number when it cannot be started
// otherwise) in lower-case hexadecimal. Blocks: never call it inside a frame.
// `program` is the dialog program, looked up in PATH when it has no slash.
PickedFile pick_open_file(const std::string& program = "zenity");

// Shows the save-file dialog proposing `proposed_name`, asking before overwriting, and waits.
// A chosen name without extension gets "." and `extension`. Results as `pick_open_file`.
PickedFile pick_save_file(std::string_view proposed_name, std::string_view extension,
                          const std::string& program = "zenity");

}  // namespace jx
