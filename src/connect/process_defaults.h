#pragma once
// The program's one clipboard, capture exclusion and file-transfer hub, reached by the
// connection manager and the application until the application's runtime hands them out.
// Nothing below this module reaches them: sessions, tools and capturers get them passed in.

#include <memory>

#include "platform/capture_exclusion.h"
#include "platform/clipboard.h"
#include "session/file_transfer.h"

namespace jx {

// The clipboard every session of this process shares (it keeps serving its text to other
// programs while the process runs). A machine without a usable clipboard gets a NullClipboard,
// and the next call tries again. Any thread.
std::shared_ptr<Clipboard> process_clipboard();

// The windows of this process that host captures blank. Any thread.
std::shared_ptr<CaptureExclusion> process_capture_exclusion();

// The file-transfer hub of this process; lives until the process ends, since sending threads
// may still run while it exits. Any thread.
FileTransferHub& process_file_transfer_hub();

}  // namespace jx
