/*
 * Translates Windows virtual-key codes and Unicode characters into X keysyms without asking the
 * server. Virtual keys in contiguous ranges are computed and the others are looked up in a sorted
 * table; characters follow the rules by which X numbers its keysyms. Both functions return 0 where
 * there is no counterpart, and the injector skips such input.
 */
#include "platform/linux/keymap_x11.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/linux/x11_headers.h"

namespace jx::x11 {
namespace {

// Entries must stay in ascending order of code, or the binary search would miss some of them.
struct VirtualKey {
  uint16_t code;
  unsigned long keysym;
};

// Sorted by code.
constexpr VirtualKey kVirtualKeys[] = {
    {0x03, XK_Cancel},
    {0x08, XK_BackSpace},
    {0x09, XK_Tab},
    {0x0C, XK_Clear},
    {0x0D, XK_Return},
    {0x10, XK_Shift_L},
    {0x11, XK_Control_L},
    {0x12, XK_Alt_L},
    {0x13, XK_Pause},
    {0x14, XK_Caps_Lock},
    {0x15, XK_Hangul},
    {0x17, XK_Hangul_Jeonja},
    {0x19, XK_Hangul_Hanja},
    {0x1B, XK_Escape},
    {0x1C, XK_Henkan},
    {0x1D, XK_Muhenkan},
    {0x20, XK_space},
    {0x21, XK_Prior},
    {0x22, XK_Next},
    {0x23, XK_End},
    {0x24, XK_Home},
    {0x25, XK_Left},
    {0x26, XK_Up},
    {0x27, XK_Right},
    {0x28, XK_Down},
    {0x29, XK_Select},
    {0x2A, XK_Print},
    {0x2B, XK_Execute},
    {0x2C, XK_Print},
    {0x2D, XK_Insert},
    {0x2E, XK_Delete},
    {0x2F, XK_Help},
    {0x5B, XK_Super_L},
    {0x5C, XK_Super_R},
    {0x5D, XK_Menu},
    {0x5F, XF86XK_Sleep},
    {0x6A, XK_KP_Multiply},
    {0x6B, XK_KP_Add},
    {0x6C, XK_KP_Separator},
    {0x6D, XK_KP_Subtract},
    {0x6E, XK_KP_Decimal},
    {0x6F, XK_KP_Divide},
    {0x90, XK_Num_Lock},
    {0x91, XK_Scroll_Lock},
    {0xA0, XK_Shift_L},
    {0xA1, XK_Shift_R},
    {0xA2, XK_Control_L},
    {0xA3, XK_Control_R},
    {0xA4, XK_Alt_L},
    {0xA5, XK_Alt_R},
    {0xA6, XF86XK_Back},
    {0xA7, XF86XK_Forward},
    {0xA8, XF86XK_Refresh},
    {0xA9, XF86XK_Stop},
    {0xAA, XF86XK_Search},
    {0xAB, XF86XK_Favorites},
    {0xAC, XF86XK_HomePage},
    {0xAD, XF86XK_AudioMute},
    {0xAE, XF86XK_AudioLowerVolume},
    {0xAF, XF86XK_AudioRaiseVolume},
    {0xB0, XF86XK_AudioNext},
    {0xB1, XF86XK_AudioPrev},
    {0xB2, XF86XK_AudioStop},
    {0xB3, XF86XK_AudioPlay},
    {0xB4, XF86XK_Mail},
    {0xB5, XF86XK_AudioMedia},
    {0xB6, XF86XK_Launch0},
    {0xB7, XF86XK_Launch1},
    {0xBA, XK_semicolon},
    {0xBB, XK_equal},
    {0xBC, XK_comma},
    {0xBD, XK_minus},
    {0xBE, XK_period},
    {0xBF, XK_slash},
    {0xC0, XK_grave},
    {0xDB, XK_bracketleft},
    {0xDC, XK_backslash},
    {0xDD, XK_bracketright},
    {0xDE, XK_apostrophe},
    {0xE2, XK_less},
};

}  // namespace

unsigned long virtual_key_to_keysym(uint16_t vk) {
  if (vk >= 0x30 && vk <= 0x39) return XK_0 + (vk - 0x30);
  // Letters give the lowercase keysym, the one a key has without Shift: 0x43 is XK_a + 2 = XK_c.
  if (vk >= 0x41 && vk <= 0x5A) return XK_a + (vk - 0x41);
  if (vk >= 0x60 && vk <= 0x69) return XK_KP_0 + (vk - 0x60);
  // Covers F1 to F24: 0x87 - 0x70 = 23 steps after XK_F1.
  if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
  const auto* end = std::end(kVirtualKeys);
  const auto* it = std::lower_bound(std::begin(kVirtualKeys), end, vk,
                                    [](const VirtualKey& k, uint16_t code) { return k.code < code; });
  // The search stops at the first code not below vk. For 0x16 that is 0x17, so the comparison is
  // needed to return 0.
  return it != end && it->code == vk ? it->keysym : 0;
}

unsigned long character_to_keysym(char32_t c) {
  switch (c) {
    case U'\n':
    // Both line-end characters give Return; merging a CR LF pair is left to the caller.
    case U'\r': return XK_Return;
    case U'\t': return XK_Tab;
    case U'\b': return XK_BackSpace;
    case U'\x1b': return XK_Escape;
    default: break;
  }
  // The remaining control characters, DEL among them, have no keysym here.
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
  // Latin-1 keysyms equal their code points: é is 0xE9 in both.
  if (c <= 0xFF) return c;
  if (c > 0x10FFFF) return 0;
  // Other characters use X's Unicode keysyms: € (U+20AC) becomes 0x010020AC.
  return 0x01000000UL + c;
}

}  // namespace jx::x11
