/*
 * Keeps the light and dark colour sets as constants and writes the chosen one into the current
 * ImGui style. Views take their colours from the same sets through palette(), whose reference
 * stays valid for the whole run. Style entries not overridden here keep the toolkit's stock value,
 * so an ImGui context must exist before the theme is applied.
 */
#include "views/theme.h"

#include "base/ui_thread.h"

namespace jx {
namespace {

// Splits 0xRRGGBB into bytes and packs them fully opaque: 0x2C6EF2 becomes 44, 110, 242 with alpha
// 255.
constexpr ImU32 rgb(uint32_t hex) {
  return IM_COL32((hex >> 16) & 0xFF, (hex >> 8) & 0xFF, hex & 0xFF, 255);
}

// Values are matched to Palette's fields by position. All share one type, so a swapped or inserted
// field would shift colours without a compile error. The last entry, the shadow, needs its own
// alpha and so bypasses rgb().
constexpr Palette kLight = {
    rgb(0xFFFFFF), rgb(0xFAFBFC), rgb(0xF4F6F9), rgb(0xF0F2F6), rgb(0xE9EEF8), rgb(0xFFFFFF),
    rgb(0xE7EAF0), rgb(0xD5DAE3), rgb(0x171B22), rgb(0x5C6472), rgb(0x636D7B), rgb(0x2C6EF2),
    rgb(0x1F5CDC), rgb(0xEBF1FE), rgb(0x1F5CDC), rgb(0x18A058), rgb(0xE7F7EE), rgb(0xD98600),
    rgb(0xFDF3E3), rgb(0xE5484D), rgb(0xFDEDED), IM_COL32(1, 1, 2, 18),
};

constexpr Palette kDark = {
    rgb(0x16181C), rgb(0x131519), rgb(0x1E2127), rgb(0x24272E), rgb(0x2A2E37), rgb(0x1E2127),
    rgb(0x2F343D), rgb(0x373C46), rgb(0xE8EAF0), rgb(0x9AA1AF), rgb(0xA0A8B4), rgb(0x4C86F7),
    rgb(0x6A9BFF), rgb(0x1C2740), rgb(0x7BA6FF), rgb(0x3DD68C), rgb(0x15291F), rgb(0xF0B23E),
    rgb(0x2C2418), rgb(0xF26B70), rgb(0x2E1A1C), IM_COL32(0, 0, 0, 90),
};

ImVec4 vec(ImU32 c) { return ImGui::ColorConvertU32ToFloat4(c); }

}  // namespace

const Palette& palette(bool dark) { return dark ? kDark : kLight; }

ImU32 with_alpha(ImU32 colour, uint8_t alpha) {
  // Replaces the alpha instead of scaling it: the light shadow's 18 with `alpha` 128 becomes 128.
  return (colour & ~IM_COL32_A_MASK) | (static_cast<ImU32>(alpha) << IM_COL32_A_SHIFT);
}

void apply_theme_visuals(bool dark) {
  JX_ASSERT_UI_THREAD();
  ImGuiStyle& style = ImGui::GetStyle();
  // The stock colours must come first, since they fill the whole table and would wipe out the
  // overrides below.
  if (dark) {
    ImGui::StyleColorsDark(&style);
  } else {
    ImGui::StyleColorsLight(&style);
  }
  const Palette& p = palette(dark);
  ImVec4* c = style.Colors;
  c[ImGuiCol_WindowBg] = vec(p.window_bg);
  // Fully transparent, so child regions show the fill of whatever lies behind them.
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = vec(p.card);
  // Text fields: the raised surface, outlined in the border colour (ImGui draws frame outlines in
  // ImGuiCol_Border), so that they show on cards and dialogs, whose fill in the dark set is the
  // raised surface itself.
  c[ImGuiCol_FrameBg] = vec(p.surface);
  c[ImGuiCol_FrameBgHovered] = vec(p.hover);
  c[ImGuiCol_FrameBgActive] = vec(p.selected);
  c[ImGuiCol_MenuBarBg] = vec(p.surface);
  c[ImGuiCol_ScrollbarBg] = vec(p.surface);
  c[ImGuiCol_Border] = vec(p.border);
  c[ImGuiCol_Separator] = vec(p.border);
  c[ImGuiCol_Text] = vec(p.text);
  c[ImGuiCol_TextDisabled] = vec(p.text_tertiary);
  c[ImGuiCol_Button] = vec(p.surface);
  c[ImGuiCol_ButtonHovered] = vec(p.hover);
  c[ImGuiCol_ButtonActive] = vec(p.selected);
  c[ImGuiCol_Header] = vec(p.selected);
  c[ImGuiCol_HeaderHovered] = vec(p.hover);
  c[ImGuiCol_HeaderActive] = vec(p.selected);
  c[ImGuiCol_CheckMark] = vec(p.accent);
  c[ImGuiCol_SliderGrab] = vec(p.accent);
  c[ImGuiCol_SliderGrabActive] = vec(p.accent_pressed);
  c[ImGuiCol_ModalWindowDimBg] = ImVec4(10 / 255.0f, 12 / 255.0f, 16 / 255.0f, 0.38f);
  style.WindowBorderSize = 1.0f;
  style.FrameBorderSize = 1.0f;
  style.FrameRounding = 6.0f;
  style.PopupRounding = 8.0f;
  style.WindowRounding = 10.0f;
}

}  // namespace jx
