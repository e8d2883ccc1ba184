#pragma once
// Starting the separately installed RustDesk client, or the one portable RustDesk release
// accepted beside the program, optionally asking it to connect to a numeric RustDesk ID. The
// work runs on "rustdesk-launch"; the thread reports once through a channel.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/repaint.h"
#include "base/result.h"
#include "platform/process_launcher.h"
#include "services/outside_programs.h"

namespace jx {

inline constexpr std::string_view kRustDeskPortableName = "rustdesk-1.5.3-x86_64.AppImage";
inline constexpr std::string_view kRustDeskFailedToast = "请检查 RustDesk 官方客户端或双引擎便携包：{}";
inline constexpr std::string_view kRustDeskInterruptedToast = "RustDesk 启动任务已中断";

// The installed client ("rustdesk" in an install folder), else the portable copy when its
// length and SHA-256 digest are exactly the accepted release's (a wrong length is refused
// without reading the file; the digest is computed in 64-KiB blocks). Not found: the system's
// text for a missing file.
Result<std::filesystem::path> find_rustdesk(const OutsidePrograms& programs);

// The command for `program`: no arguments without an ID, "--connect" and the ID with one. An
// ID with anything but ASCII digits is refused with the system's invalid-argument text.
Result<LaunchSpec> rustdesk_command(const std::filesystem::path& program, std::string_view id);

// Body of "rustdesk-launch": finds, prepares and starts RustDesk, sends the outcome (dropped
// when the receiver is gone) and asks for a repaint. The started client outlives this program's
// interest in it; the launcher reaps it when it ends.
void rustdesk_launch_thread(const OutsidePrograms& programs, Sender<Status> result, std::string id,
                            std::shared_ptr<RepaintHandle> repaint);

}  // namespace jx
