#pragma once
// Translation of Windows virtual-key codes and Unicode characters to X keysyms.

#include <cstdint>

namespace jx::x11 {

// The keysym for a Windows virtual-key code, or 0 when the key has no X counterpart. Letter
// keys give the lower-case keysym: the shift state comes from the peer's own shift events.
unsigned long virtual_key_to_keysym(uint16_t virtual_key);

// The keysym that types one character: Latin-1 characters are their own keysym, others
// 0x01000000 + code point; line feed and carriage return give Return, tab Tab, backspace
// BackSpace and escape Escape; other control characters give 0 (nothing to type).
unsigned long character_to_keysym(char32_t c);

}  // namespace jx::x11
