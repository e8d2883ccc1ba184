#include "connect/process_defaults.h"

#include <mutex>

namespace jx {

std::shared_ptr<Clipboard> process_clipboard() {
  static std::mutex mutex;
  static std::shared_ptr<Clipboard> shared;
  std::lock_guard lock(mutex);
  if (shared) return shared;
  std::shared_ptr<Clipboard> made = create_clipboard();
  if (dynamic_cast<NullClipboard*>(made.get()) == nullptr) shared = made;
  return made;
}

std::shared_ptr<CaptureExclusion> process_capture_exclusion() {
  static const std::shared_ptr<CaptureExclusion> exclusion = std::make_shared<CaptureExclusion>();
  return exclusion;
}

FileTransferHub& process_file_transfer_hub() {
  static FileTransferHub* hub = new FileTransferHub();
  return *hub;
}

}  // namespace jx
