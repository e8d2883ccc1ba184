/*
 * Hands out one shared clipboard, made under the lock and kept unless it is a `NullClipboard`.
 */
#include "connect/process_defaults.h"

namespace jx {

std::shared_ptr<Clipboard> ProcessFacilities::clipboard() {
  std::lock_guard lock(mutex_);
  if (clipboard_) return clipboard_;
  std::shared_ptr<Clipboard> made = create_clipboard();
  if (dynamic_cast<NullClipboard*>(made.get()) == nullptr) clipboard_ = made;
  return made;
}

}  // namespace jx
