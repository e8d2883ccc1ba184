#pragma once
// The system clipboard's text, shared by both sides of a session.
//
// Each operation is self-contained and may be called from any thread; reading waits at most
// about a second for another program to hand over its text. Failures are never reported:
// reading gives an empty text, writing changes nothing.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace jx {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text (valid UTF-8, up to its first NUL character), or an empty text when
  // it holds no text or anything fails.
  virtual std::string get_text() = 0;
  // Replaces the clipboard's contents with the text.
  virtual void set_text(std::string_view text) = 0;
};

// Stands in when no clipboard is usable.
class NullClipboard final : public Clipboard {
 public:
  std::string get_text() override { return {}; }
  void set_text(std::string_view) override {}
};

// For tests and tools: a clipboard in memory that records every text it was given.
class MemoryClipboard final : public Clipboard {
 public:
  std::string get_text() override;
  void set_text(std::string_view text) override;
  std::vector<std::string> texts_set() const;

 private:
  mutable std::mutex mu_;
  std::string text_;
  std::vector<std::string> set_;
};

// A new clipboard of this machine, or a NullClipboard (after logging why) when none is usable.
// It keeps serving the text it was given to other programs for as long as it lives, so the
// program makes one and shares it with every session rather than one per session.
std::shared_ptr<Clipboard> create_clipboard();

}  // namespace jx
