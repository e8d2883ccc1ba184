#pragma once
// Hand-drawn widgets shared by every page: text painting at a given size, page header, icon
// and chip buttons, two-way segmented tabs, toggle switch, badge, spinner, vector icons, the
// waiting row and the six permission boxes. Sizes are in GUI points; colours come from the
// caller. Main thread only, inside an ImGui frame.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "proto/messages.h"
#include "views/theme.h"
#include "views/view_state.h"

namespace jx {

// The fonts registered by the shell; null entries fall back to the current ImGui font.
void set_view_fonts(ImFont* cjk, ImFont* mono);
ImFont* cjk_font();
ImFont* mono_font();

// Alignment: horizontal part in the low byte, vertical in the high byte; 0 left/top,
// 1 centre, 2 right/bottom.
using TextAlign = uint16_t;
inline constexpr TextAlign kAlignLeftTop = 0x000;
inline constexpr TextAlign kAlignLeftCentre = 0x100;
inline constexpr TextAlign kAlignCentre = 0x101;
inline constexpr TextAlign kAlignRightCentre = 0x102;
inline constexpr TextAlign kAlignRightTop = 0x002;

// Width and height of `text` laid out without wrapping at `size` points.
ImVec2 text_size(std::string_view text, float size, ImFont* font = nullptr);
// `text` as it fits in `max_width` at `size` points: whole when it fits, else its longest start
// (cut between characters) followed by "…" that does.
std::string fit_text(std::string_view text, float size, float max_width, ImFont* font = nullptr);
// Paints `text` placed at (x, y) by `align`; returns its rectangle. Empty text paints nothing.
ImRect paint_text(ImDrawList* painter, float x, float y, TextAlign align, std::string_view text, float size,
                  ImU32 colour, ImFont* font = nullptr);

// A layout label at `size` points in `colour` (advances the cursor like ImGui::TextUnformatted).
void sized_text(std::string_view text, float size, ImU32 colour, ImFont* font = nullptr);
// Same, wrapping at the available width.
void sized_text_wrapped(std::string_view text, float size, ImU32 colour);

// A click target of `size` at the cursor; `hovered`/`held` report its state.
bool invisible_target(const char* id, ImVec2 size, bool* hovered = nullptr, bool* held = nullptr);

void page_header(ImU32 title_colour, ImU32 subtitle_colour, std::string_view title, std::string_view subtitle);
bool icon_button(const char* id, ImU32 hover_fill, ImU32 icon_colour, uint8_t icon, float size,
                 std::string_view tooltip);
// Accent form when `neutral` is false. Returns true on a click (never while disabled).
bool chip_button(const Palette& p, std::string_view text, bool neutral, float width, float height,
                 bool enabled = true);
// Returns true when the selection changed this frame.
bool segmented_tabs(const Palette& p, const char* id, std::string_view first, std::string_view second,
                    uint8_t* selected, float segment_width);
bool toggle_switch(const Palette& p, const char* id, bool* flag);
ImRect text_badge(ImDrawList* painter, float x, float y, TextAlign align, std::string_view text, ImU32 text_colour,
                  ImU32 fill);
void loading_spinner(ImDrawList* painter, float cx, float cy, float r, ImU32 colour, double t);
void paint_icon(ImDrawList* painter, const ImRect& rect, uint8_t kind, ImU32 colour, float stroke);
// A nine-byte text as three groups of three separated by single spaces; other texts unchanged.
std::string spaced_label(std::string_view text);
// Whether a requester key names a LAN one-time-password connection (no device ID).
bool is_lan_requester(std::string_view device_id);
// A requester's device ID as the user reads it: in groups of three, or for a LAN request its
// address without the source port (an internal key is never shown).
std::string requester_display_id(std::string_view device_id);
std::vector<ImVec2> arc_points(float cx, float cy, float r, float start, float end, int n);
// True when any box changed this frame.
bool permission_checkboxes(HostPermissions* rights);
void waiting_indicator(const Palette& p, std::string_view text, bool failed);

// The six rights in wire order with their texts.
struct RightText {
  bool HostPermissions::*flag;
  std::string_view text;
};
inline constexpr RightText kRightTexts[6] = {
    {&HostPermissions::input, "键鼠"},          {&HostPermissions::clipboard, "剪贴板"},
    {&HostPermissions::files, "文件"},          {&HostPermissions::terminal, "终端"},
    {&HostPermissions::sunshine_stream, "Sunshine 串流"}, {&HostPermissions::port_forward, "端口转发"},
};

// A card (corner radius `radius`, fill card, 1-px border, 1-px shadow) behind the content drawn
// by the caller between `card_begin` and `card_end`; takes the full available width.
void card_begin(const char* id, float inset_x = 16, float inset_y = 16);
void card_end(const Palette& p, float radius = 10);

// Moves the right edge of the current window's content region (layout width, wrapping and
// "available width") to `max_x` for the scope's lifetime.
class RightEdgeScope {
 public:
  explicit RightEdgeScope(float max_x);
  ~RightEdgeScope();
  RightEdgeScope(const RightEdgeScope&) = delete;
  RightEdgeScope& operator=(const RightEdgeScope&) = delete;

 private:
  float work_ = 0;
  float content_ = 0;
};

// Draws the toolkit's own widgets in scope (fields, check boxes, sliders, combos, buttons) with
// their text at `size` points instead of the atlas's base size, so that they match the
// hand-drawn labels beside them.
class ToolkitFontSize {
 public:
  explicit ToolkitFontSize(float size);
  ~ToolkitFontSize();
  ToolkitFontSize(const ToolkitFontSize&) = delete;
  ToolkitFontSize& operator=(const ToolkitFontSize&) = delete;

 private:
  ImFont* font_;
  float scale_;
};

// A neutral chip button as wide as its text needs (`chip_button`, 28 points high).
bool text_chip(const Palette& p, std::string_view text, bool enabled = true);

// A text link at `size` points: `colour`, `hover_colour` while hovered; returns the click.
bool link_button(std::string_view text, float size, ImU32 colour, ImU32 hover_colour);

// Keeps the shortest repaint delay asked for in this frame.
void request_repaint(ViewState& vs, int delay_ms);

// True when the Enter key (main or keypad) was pressed this frame.
bool enter_pressed();

// Closes the modal popup `id` when it is still open but its owner no longer draws it, so that
// a stale modal does not keep blocking the windows behind it.
void close_stale_modal(const char* id);

// Item locator for UI automation (headless frame tests): the screen rectangle of the named
// click target as last drawn. Chip buttons are named by their text, other targets by their id.
void note_item(std::string_view name, const ImRect& rect);
void note_last_item(std::string_view name);
// ImGui::Button that is also noted under its label.
bool noted_button(const char* label);
std::optional<ImRect> item_rect(std::string_view name);
void forget_noted_items();

// Drawn-text log for UI automation: while recording is on, `paint_text`, `sized_text` and
// `sized_text_wrapped` append each text they draw, in drawing order, with its screen rectangle,
// the part of it the clipping in force let show, and its colour; and every noted item is
// appended to the item log the same way. Off by default; the program turns it on only for the
// item map a test asks for (app/item_map.h).
struct DrawnText {
  std::string text;
  ImRect rect;
  ImU32 colour = 0;
  ImRect visible;
};
struct NotedItem {
  std::string name;
  ImRect rect;
  ImRect visible;
};
void record_drawn_texts(bool on);
const std::vector<DrawnText>& drawn_texts();
// Since the last `forget_noted_items`, in noting order (a name noted twice is there twice).
const std::vector<NotedItem>& noted_items();
void forget_drawn_texts();

// Shortest decimal text of kbps / 1000 ("2", "2.5").
std::string mbps_text(uint32_t kbps);

}  // namespace jx
