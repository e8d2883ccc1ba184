/*
 * Implements the in-memory clipboard, whose current text and history change together under one
 * lock.
 */
#include "platform/clipboard.h"

namespace jx {

std::string MemoryClipboard::get_text() {
  std::lock_guard lock(mu_);
  return text_;
}

void MemoryClipboard::set_text(std::string_view text) {
  std::lock_guard lock(mu_);
  text_ = std::string(text);
  // Repeated texts are recorded again, not merged.
  set_.push_back(text_);
}

std::vector<std::string> MemoryClipboard::texts_set() const {
  std::lock_guard lock(mu_);
  return set_;
}

}  // namespace jx
