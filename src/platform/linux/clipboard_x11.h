#pragma once
// The clipboard on X11: this process owns the CLIPBOARD selection while it holds text and
// answers other programs' requests (TARGETS, UTF8_STRING, TEXT, STRING) from its own thread
// "jx-clipboard", which has its own connection. Reading asks the current owner for
// UTF8_STRING (then STRING), following the incremental protocol for large texts.

#include <memory>
#include <string>

#include "base/result.h"
#include "platform/clipboard.h"

namespace jx {

// Texts larger than this are neither read nor offered.
inline constexpr size_t kMaxClipboardBytes = 16u << 20;

Result<std::unique_ptr<Clipboard>> create_x11_clipboard(const std::string& display = {});

}  // namespace jx
