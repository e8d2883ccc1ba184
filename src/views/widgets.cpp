/*
 * Draws the small controls the views share and keeps a record of where they landed. A typical
 * control reads the cursor position, lets invisible_target reserve space and report clicks, and
 * then paints itself on the window's draw list through paint_text or paint_icon, so layout and
 * looks are separate steps. Noted items go into a map by name, and while recording is on they and
 * the texts painted by these helpers also go into logs. Cards are drawn in two halves that share a
 * pair of stacks, so card_begin and card_end must pair up within one window. The state here is
 * process-wide and has no lock, which is why the public functions that touch it assert the UI
 * thread.
 */
#include "views/widgets.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>
#include <unordered_map>

#include "base/ui_thread.h"

namespace jx {
namespace {

// Both stay null until set_view_fonts runs; read them through cjk_font() and mono_font(), which
// supply a fallback.
ImFont* g_cjk = nullptr;
ImFont* g_mono = nullptr;

// Holds one splitter for each card that is open, pushed and popped in step with card_frames().
std::vector<ImDrawListSplitter>& splitters() {
  static std::vector<ImDrawListSplitter> stack;
  return stack;
}
// What card_end needs from card_begin: the outer top-left corner, the insets, the outer width and
// the window's right edges to put back.
struct CardFrame {
  ImVec2 start;
  float inset_x;
  float inset_y;
  float width;
  // Right edges of the window's WorkRect and ContentRegionRect before the card narrowed them, in
  // screen coordinates.
  float saved_work;
  float saved_content;
};
std::vector<CardFrame>& card_frames() {
  static std::vector<CardFrame> stack;
  return stack;
}

// Rounds down to a whole radius within 0 to 255, so 7.8 becomes 7 and a negative radius becomes 0.
float clamp_radius(float r) { return std::clamp(std::floor(r), 0.0f, 255.0f); }

// Last rectangle noted under each name. A name noted twice keeps the later rectangle, and entries
// stay until forget_noted_items().
std::unordered_map<std::string, ImRect>& item_rects() {
  static std::unordered_map<std::string, ImRect> rects;
  return rects;
}

// The part of `rect` that the clipping in force lets show: the current window's, or the
// painter's when one is given.
ImRect visible_part(const ImRect& rect, const ImDrawList* painter = nullptr) {
  // Starts unbounded, so without a painter or a current window the rectangle comes back whole.
  ImRect clip(-FLT_MAX, -FLT_MAX, FLT_MAX, FLT_MAX);
  if (painter != nullptr) {
    clip = ImRect(painter->GetClipRectMin(), painter->GetClipRectMax());
  } else if (ImGuiContext* context = ImGui::GetCurrentContext(); context != nullptr && context->CurrentWindow) {
    clip = context->CurrentWindow->ClipRect;
  }
  ImRect part = rect;
  // Both corners are clamped into the clip, so a rectangle outside it collapses onto its edge: x
  // from 120 to 150 in a clip from 0 to 100 becomes 100 to 100. The two checks below turn swapped
  // ends into zero size, so a width or height is never negative.
  part.ClipWithFull(clip);
  if (part.Min.x > part.Max.x) part.Max.x = part.Min.x;
  if (part.Min.y > part.Max.y) part.Max.y = part.Min.y;
  return part;
}

// One switch for both logs; the name-to-rectangle map is filled whether it is on or off.
bool& drawn_text_recording() {
  static bool on = false;
  return on;
}
std::vector<DrawnText>& drawn_text_log() {
  static std::vector<DrawnText> log;
  return log;
}
std::vector<NotedItem>& noted_item_log() {
  static std::vector<NotedItem> log;
  return log;
}
void note_drawn_text(std::string_view text, const ImRect& rect, ImU32 colour, const ImDrawList* painter) {
  if (drawn_text_recording() && !text.empty()) {
    // The text is copied because the view may point into a string that ends with the caller.
    drawn_text_log().push_back({std::string(text), rect, colour, visible_part(rect, painter)});
  }
}

}  // namespace

void note_item(std::string_view name, const ImRect& rect) {
  JX_ASSERT_UI_THREAD();
  // The map is updated even when recording is off, so item_rect() works without the logs.
  item_rects()[std::string(name)] = rect;
  if (drawn_text_recording()) noted_item_log().push_back({std::string(name), rect, visible_part(rect)});
}
// Reads the toolkit's last item, so call it straight after the item and before another one is
// submitted.
void note_last_item(std::string_view name) {
  JX_ASSERT_UI_THREAD();
  note_item(name, ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()));
}
bool noted_button(const char* label) {
  JX_ASSERT_UI_THREAD();
  bool clicked = ImGui::Button(label);
  // The name is the whole label, including any "##" suffix that the toolkit hides.
  note_last_item(label);
  return clicked;
}
void forget_noted_items() {
  JX_ASSERT_UI_THREAD();
  // Positions go together with the log, so item_rect() finds nothing until items are noted again.
  // Drawn texts have their own clear in forget_drawn_texts().
  item_rects().clear();
  noted_item_log().clear();
}
void record_drawn_texts(bool on) {
  JX_ASSERT_UI_THREAD();
  // Switching off only stops new entries; what was logged stays readable until it is cleared.
  drawn_text_recording() = on;
}
const std::vector<DrawnText>& drawn_texts() {
  JX_ASSERT_UI_THREAD();
  // This is the live log, not a copy: references to its entries may dangle once more text is drawn
  // or the log is cleared.
  return drawn_text_log();
}
const std::vector<NotedItem>& noted_items() {
  JX_ASSERT_UI_THREAD();
  return noted_item_log();
}
void forget_drawn_texts() {
  JX_ASSERT_UI_THREAD();
  drawn_text_log().clear();
}
std::optional<ImRect> item_rect(std::string_view name) {
  JX_ASSERT_UI_THREAD();
  auto it = item_rects().find(std::string(name));
  // Empty when the name has not been noted since the last clear; an item no longer drawn still
  // yields its old rectangle until then.
  if (it == item_rects().end()) return std::nullopt;
  return it->second;
}

// Moves the right edge in both rectangles, since the toolkit takes widths from one or the other
// depending on the widget. `max_x` is in screen coordinates.
RightEdgeScope::RightEdgeScope(float max_x) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  work_ = window->WorkRect.Max.x;
  content_ = window->ContentRegionRect.Max.x;
  window->WorkRect.Max.x = max_x;
  window->ContentRegionRect.Max.x = max_x;
}

RightEdgeScope::~RightEdgeScope() {
  // The edges are written back to whichever window is current, so the scope must end in the window
  // where it began.
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  window->WorkRect.Max.x = work_;
  window->ContentRegionRect.Max.x = content_;
}

bool link_button(std::string_view text, float size, ImU32 colour, ImU32 hover_colour) {
  JX_ASSERT_UI_THREAD();
  // Taken before the hit area is submitted, because that moves the cursor on.
  ImVec2 pos = ImGui::GetCursorScreenPos();
  ImVec2 ts = text_size(text, size);
  // The text serves as the ID scope, since the links share the ID "##link". Two links with the
  // same text in one scope would collide and need an outer PushID.
  ImGui::PushID(text.data(), text.data() + text.size());
  bool hovered = false;
  bool clicked = invisible_target("##link", ts, &hovered);
  ImGui::PopID();
  // Notes the same item a second time under its visible text; invisible_target has already noted
  // it as "##link".
  note_last_item(text);
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  paint_text(ImGui::GetWindowDrawList(), pos.x, pos.y, kAlignLeftTop, text, size, hovered ? hover_colour : colour);
  return clicked;
}

void request_repaint(ViewState& vs, int delay_ms) {
  JX_ASSERT_UI_THREAD();
  // The shortest wish wins: requests for 500 and then 100 leave 100, and a later 300 changes
  // nothing.
  if (!vs.repaint_after_ms || delay_ms < *vs.repaint_after_ms) vs.repaint_after_ms = delay_ms;
}

bool enter_pressed() {
  JX_ASSERT_UI_THREAD();
  // The false turns key repeat off, so holding the key reports one press.
  return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
         ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
}

void close_stale_modal(const char* id) {
  JX_ASSERT_UI_THREAD();
  if (!ImGui::IsPopupOpen(id)) return;
  // The toolkit closes only the popup being submitted, so the modal is begun without content just
  // to be closed. EndPopup may run only when the begin returned true. The ID must be resolved in
  // the same ID scope in which the popup was opened.
  if (ImGui::BeginPopupModal(id, nullptr, ImGuiWindowFlags_NoTitleBar)) {
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }
}

void set_view_fonts(ImFont* cjk, ImFont* mono) {
  JX_ASSERT_UI_THREAD();
  g_cjk = cjk;
  g_mono = mono;
}
ImFont* cjk_font() {
  JX_ASSERT_UI_THREAD();
  return g_cjk ? g_cjk : ImGui::GetFont();
}
ImFont* mono_font() {
  JX_ASSERT_UI_THREAD();
  // Falls back in two steps: the CJK font, then the toolkit's current font.
  return g_mono ? g_mono : cjk_font();
}

ImVec2 text_size(std::string_view text, float size, ImFont* font) {
  JX_ASSERT_UI_THREAD();
  if (!font) font = cjk_font();
  // A wrap width of 0 means no wrapping; line breaks in the text still add height.
  return font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

// Returns the text unchanged when it fits, otherwise its longest start that fits with an ellipsis.
// The binary search relies on a longer start never being narrower.
std::string fit_text(std::string_view text, float size, float max_width, ImFont* font) {
  JX_ASSERT_UI_THREAD();
  if (text_size(text, size, font).x <= max_width) return std::string(text);
  constexpr std::string_view kEllipsis = "…";
  // The ends of whole characters, then the longest start that fits beside the ellipsis.
  std::vector<size_t> ends;
  for (size_t i = 1; i <= text.size(); ++i) {
    // UTF-8 continuation bytes have 10 as their top bits, so a character ends where the next byte
    // is not one. For "a中b", 1 + 3 + 1 bytes, the ends are 1, 4 and 5, and no cut can split a
    // character.
    if (i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ends.push_back(i);
  }
  size_t low = 0, high = ends.size();  // the first `low` characters are known to fit
  while (low < high) {
    // Rounds up so that the search always advances: with low 2 and high 3 it tries 3. Rounding
    // down would try 2 again and never finish.
    const size_t mid = (low + high + 1) / 2;
    const std::string candidate = std::string(text.substr(0, ends[mid - 1])) + std::string(kEllipsis);
    if (text_size(candidate, size, font).x <= max_width) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  // When not even one character fits, the ellipsis is returned alone, even if it is itself wider
  // than `max_width`.
  return std::string(text.substr(0, low == 0 ? 0 : ends[low - 1])) + std::string(kEllipsis);
}

ImRect paint_text(ImDrawList* painter, float x, float y, TextAlign align, std::string_view text, float size,
                  ImU32 colour, ImFont* font) {
  JX_ASSERT_UI_THREAD();
  if (!font) font = cjk_font();
  ImVec2 sz = text_size(text, size, font);
  // The low byte of the alignment is horizontal (0 left, 1 centre, 2 right), the bits above it
  // vertical (0 top, 1 middle, 2 bottom). The text is shifted back from the anchor: 40 wide and
  // centred at x 100, it starts at 80.
  int h = align & 0xFF;
  int v = align >> 8;
  if (h == 1) x -= sz.x * 0.5f;
  if (h == 2) x -= sz.x;
  if (v == 1) y -= sz.y * 0.5f;
  if (v == 2) y -= sz.y;
  // Empty text is neither painted nor logged, but the caller still gets a rectangle of zero width
  // at the aligned place.
  if (!text.empty()) painter->AddText(font, size, ImVec2(x, y), colour, text.data(), text.data() + text.size());
  note_drawn_text(text, ImRect(x, y, x + sz.x, y + sz.y), colour, painter);
  return ImRect(x, y, x + sz.x, y + sz.y);
}

void sized_text(std::string_view text, float size, ImU32 colour, ImFont* font) {
  JX_ASSERT_UI_THREAD();
  if (!font) font = cjk_font();
  ImVec2 sz = text_size(text, size, font);
  ImVec2 pos = ImGui::GetCursorScreenPos();
  // Unlike paint_text, this takes part in layout: ItemSize moves the cursor on, and ItemAdd makes
  // the text the last item, so hover checks after it work. ID 0 means it cannot be clicked or
  // focused.
  ImGui::ItemSize(sz);
  ImGui::ItemAdd(ImRect(pos, ImVec2(pos.x + sz.x, pos.y + sz.y)), 0);
  ImGui::GetWindowDrawList()->AddText(font, size, pos, colour, text.data(), text.data() + text.size());
  note_drawn_text(text, ImRect(pos, ImVec2(pos.x + sz.x, pos.y + sz.y)), colour, ImGui::GetWindowDrawList());
}

void sized_text_wrapped(std::string_view text, float size, ImU32 colour) {
  JX_ASSERT_UI_THREAD();
  ImFont* font = cjk_font();
  // At least 1, because the toolkit reads a wrap width of 0 as no wrapping at all.
  float wrap = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  ImVec2 sz = font->CalcTextSizeA(size, FLT_MAX, wrap, text.data(), text.data() + text.size());
  ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::ItemSize(sz);
  ImGui::ItemAdd(ImRect(pos, ImVec2(pos.x + sz.x, pos.y + sz.y)), 0);
  // The wrap width must equal the one measured with above, or the painted lines would not match
  // the reserved height.
  ImGui::GetWindowDrawList()->AddText(font, size, pos, colour, text.data(), text.data() + text.size(), wrap);
  note_drawn_text(text, ImRect(pos, ImVec2(pos.x + sz.x, pos.y + sz.y)), colour, ImGui::GetWindowDrawList());
}

bool invisible_target(const char* id, ImVec2 size, bool* hovered, bool* held) {
  JX_ASSERT_UI_THREAD();
  // The toolkit asserts on an invisible button of zero size, which an empty link text would
  // otherwise produce.
  size.x = std::max(size.x, 1.0f);
  size.y = std::max(size.y, 1.0f);
  bool clicked = ImGui::InvisibleButton(id, size);
  // Noted under the raw ID. It stays the last item, so callers can note it again under the text
  // they show.
  note_last_item(id);
  if (hovered) *hovered = ImGui::IsItemHovered();
  if (held) *held = ImGui::IsItemActive();
  return clicked;
}

void page_header(ImU32 title_colour, ImU32 subtitle_colour, std::string_view title, std::string_view subtitle) {
  JX_ASSERT_UI_THREAD();
  ImVec2 pos = ImGui::GetCursorScreenPos();
  float w = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  // Reserves the full width and 46 points of height first; the two texts are then painted over
  // that space and do not move the cursor.
  ImGui::Dummy(ImVec2(w, 46));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  paint_text(dl, pos.x, pos.y + 4, kAlignLeftTop, title, 19, title_colour);
  paint_text(dl, pos.x, pos.y + 28, kAlignLeftTop, subtitle, 12.5f, subtitle_colour);
}

bool icon_button(const char* id, ImU32 hover_fill, ImU32 icon_colour, uint8_t icon, float size,
                 std::string_view tooltip) {
  JX_ASSERT_UI_THREAD();
  ImVec2 pos = ImGui::GetCursorScreenPos();
  bool hovered = false;
  bool clicked = invisible_target(id, ImVec2(size, size), &hovered);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (hovered) dl->AddRectFilled(pos, ImVec2(pos.x + size, pos.y + size), hover_fill, 6);
  // The icon takes 52% of the button and is centred: at size 28 its side is 14.56 with 6.72 left
  // around it.
  float side = size * 0.52f;
  float off = (size - side) * 0.5f;
  paint_icon(dl, ImRect(pos.x + off, pos.y + off, pos.x + off + side, pos.y + off + side), icon, icon_colour, 1.5f);
  if (hovered && !tooltip.empty()) {
    ImGui::BeginTooltip();
    // Drawn as a plain range, so a percent sign in the tooltip is not read as a format.
    ImGui::TextUnformatted(tooltip.data(), tooltip.data() + tooltip.size());
    ImGui::EndTooltip();
  }
  return clicked;
}

bool chip_button(const Palette& p, std::string_view text, bool neutral, float width, float height, bool enabled) {
  JX_ASSERT_UI_THREAD();
  ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::PushID(text.data(), text.data() + text.size());
  // Disabling blocks the click and hover, but the colours below go straight to the draw list, so
  // the disabled look has to be painted by hand.
  if (!enabled) ImGui::BeginDisabled();
  bool hovered = false;
  bool clicked = invisible_target("##chip", ImVec2(width, height), &hovered);
  note_last_item(text);
  if (!enabled) ImGui::EndDisabled();
  ImGui::PopID();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 end(pos.x + width, pos.y + height);
  ImU32 text_colour;
  if (neutral) {
    dl->AddRectFilled(pos, end, hovered && enabled ? p.hover : p.card, 7);
    dl->AddRect(pos, end, p.border_strong, 7, 0, 1.0f);
    text_colour = enabled ? p.text : p.text_tertiary;
  } else {
    dl->AddRectFilled(pos, end, hovered && enabled ? p.accent_pressed : p.accent, 7);
    text_colour = IM_COL32_WHITE;
  }
  paint_text(dl, pos.x + width * 0.5f, pos.y + height * 0.5f, kAlignCentre, text, 12.5f, text_colour);
  // A translucent grey veil over fill and label marks a disabled accent chip; a neutral chip shows
  // it through its text colour instead.
  if (!enabled && !neutral) dl->AddRectFilled(pos, end, IM_COL32(160, 160, 160, 40), 7);
  return clicked && enabled;
}

// scale_ is read through font_, so the class must declare font_ before scale_. Nested scopes on
// the same font multiply, as each starts from the scale it finds: 12 inside 13 gives 13/16 times
// 12/16.
ToolkitFontSize::ToolkitFontSize(float size) : font_(ImGui::GetFont()), scale_(font_->Scale) {
  // The atlas is built at 16 points (times the zoom); widgets follow the base size's share.
  font_->Scale = scale_ * size / 16.0f;
  // Pushed after the scale is set, because pushing is what makes the toolkit recompute its current
  // size from it.
  ImGui::PushFont(font_);
}

ToolkitFontSize::~ToolkitFontSize() {
  // The scale goes back first: popping the font takes the size from it.
  font_->Scale = scale_;
  ImGui::PopFont();
}

bool text_chip(const Palette& p, std::string_view text, bool enabled) {
  JX_ASSERT_UI_THREAD();
  // Leaves 14 points on each side of the text. The 12.5 must match the size chip_button paints
  // with, or the label would not fit its chip as intended.
  return chip_button(p, text, true, text_size(text, 12.5f).x + 28, 28, enabled);
}

bool segmented_tabs(const Palette& p, const char* id, std::string_view first, std::string_view second,
                    uint8_t* selected, float segment_width) {
  JX_ASSERT_UI_THREAD();
  ImGui::PushID(id);
  ImVec2 pos = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Two segments with a margin of 2 points around them: a segment width of 70 gives a track of 144
  // by 26, with segments at offsets 2 and 72.
  ImVec2 track_end(pos.x + 2 * segment_width + 4, pos.y + 26);
  ImGui::Dummy(ImVec2(2 * segment_width + 4, 26));
  // The loop moves the cursor back over the track to place the hit areas, so the position below
  // the track is kept here and restored at the end.
  ImVec2 after = ImGui::GetCursorScreenPos();
  dl->AddRectFilled(pos, track_end, p.surface, 7);
  dl->AddRect(pos, track_end, p.border, 7, 0, 1.0f);
  bool changed = false;
  std::string_view labels[2] = {first, second};
  for (int i = 0; i < 2; ++i) {
    ImVec2 seg(pos.x + 2 + i * segment_width, pos.y + 2);
    ImVec2 seg_end(seg.x + segment_width, seg.y + 22);
    ImGui::SetCursorScreenPos(seg);
    ImGui::PushID(i);
    bool hovered = false;
    bool clicked = invisible_target("##seg", ImVec2(segment_width, 22), &hovered);
    note_last_item(labels[i]);
    ImGui::PopID();
    // A value above 1 matches neither segment, so none is highlighted until one is clicked.
    bool is_selected = *selected == i;
    if (clicked && !is_selected) {
      *selected = static_cast<uint8_t>(i);
      changed = true;
      is_selected = true;
    }
    if (is_selected) {
      dl->AddRectFilled(seg, seg_end, p.card, 5);
      dl->AddRect(seg, seg_end, p.border, 5, 0, 1.0f);
    } else if (hovered) {
      dl->AddRectFilled(seg, seg_end, p.hover, 5);
    }
    paint_text(dl, seg.x + segment_width * 0.5f, seg.y + 11, kAlignCentre, labels[i], 11.5f,
               is_selected ? p.text : p.text_secondary);
  }
  ImGui::SetCursorScreenPos(after);
  ImGui::PopID();
  return changed;
}

bool toggle_switch(const Palette& p, const char* id, bool* flag) {
  JX_ASSERT_UI_THREAD();
  ImVec2 pos = ImGui::GetCursorScreenPos();
  bool clicked = invisible_target(id, ImVec2(38, 22));
  if (clicked) *flag = !*flag;
  // The knob follows the flag over the toolkit's standard animation time.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  // Offset by one so that the animation value does not share a key with the button's own ID.
  ImGuiID anim_id = ImGui::GetID(id) + 1;
  // The default is the flag's present state, so a switch shown for the first time does not slide
  // into place.
  float t = storage->GetFloat(anim_id, *flag ? 1.0f : 0.0f);
  // Full travel takes 0.1 seconds: at 60 frames a second the step is about 0.167, or six frames.
  // The clamp below absorbs a long frame.
  float step = ImGui::GetIO().DeltaTime / 0.1f;
  t = *flag ? std::min(1.0f, t + step) : std::max(0.0f, t - step);
  storage->SetFloat(anim_id, t);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(pos, ImVec2(pos.x + 38, pos.y + 22), *flag ? p.accent : p.border_strong, 11);
  // The centre runs from 10 to 28, so a knob of radius 9 keeps 1 point free at either end of the
  // 38-point track.
  ImVec2 knob(pos.x + 10 + t * 18, pos.y + 11);
  dl->AddCircleFilled(knob, 9, IM_COL32_WHITE, 24);
  dl->AddCircle(knob, 9, IM_COL32(0, 0, 0, 20), 24, 0.5f);
  return clicked;
}

ImRect text_badge(ImDrawList* painter, float x, float y, TextAlign align, std::string_view text, ImU32 text_colour,
                  ImU32 fill) {
  JX_ASSERT_UI_THREAD();
  ImVec2 ts = text_size(text, 10.5f);
  // Padding of 7 points at the sides and 3 above and below, matching the offsets used for the
  // text. The alignment, packed as in paint_text, applies to the padded badge.
  float w = ts.x + 14;
  float h = ts.y + 6;
  int ha = align & 0xFF;
  int va = align >> 8;
  if (ha == 1) x -= w * 0.5f;
  if (ha == 2) x -= w;
  if (va == 1) y -= h * 0.5f;
  if (va == 2) y -= h;
  painter->AddRectFilled(ImVec2(x, y), ImVec2(x + w, y + h), fill, clamp_radius(h * 0.5f));
  paint_text(painter, x + 7, y + 3, kAlignLeftTop, text, 10.5f, text_colour);
  return ImRect(x, y, x + w, y + h);
}

// Paints a single moment for time `t` in seconds and asks for no repaint itself, so motion depends
// on frames being requested elsewhere.
void loading_spinner(ImDrawList* painter, float cx, float cy, float r, ImU32 colour, double t) {
  JX_ASSERT_UI_THREAD();
  constexpr double kPi = std::numbers::pi;
  // 3.2 pi a second is 1.6 turns.
  double base = t * 3.2 * kPi;
  for (int i = 0; i < 24; ++i) {
    // 24 dashes stand 15 degrees apart and each spans 10.8, leaving gaps of 4.2.
    double a = base + i * (15.0 * kPi / 180.0);
    // Strength grows from 0.15 at the tail to about 0.96 at the head and scales alpha as well as
    // the colours. For i = 12 it is 0.575, so a channel of 200 becomes 115.
    double k = i / 24.0 * 0.85 + 0.15;
    auto channel = [&](int shift) {
      double v = static_cast<double>((colour >> shift) & 0xFF) * k + 0.5;
      return static_cast<ImU32>(std::clamp(v, 0.0, 255.0));
    };
    ImU32 c = (channel(IM_COL32_R_SHIFT) << IM_COL32_R_SHIFT) | (channel(IM_COL32_G_SHIFT) << IM_COL32_G_SHIFT) |
              (channel(IM_COL32_B_SHIFT) << IM_COL32_B_SHIFT) | (channel(IM_COL32_A_SHIFT) << IM_COL32_A_SHIFT);
    double b = a + 10.8 * kPi / 180.0;
    painter->AddLine(ImVec2(cx + r * static_cast<float>(std::cos(a)), cy + r * static_cast<float>(std::sin(a))),
                     ImVec2(cx + r * static_cast<float>(std::cos(b)), cy + r * static_cast<float>(std::sin(b))), c,
                     2.0f);
  }
}

std::vector<ImVec2> arc_points(float cx, float cy, float r, float start, float end, int n) {
  std::vector<ImVec2> points;
  points.reserve(static_cast<size_t>(n) + 1);
  for (int i = 0; i <= n; ++i) {
    // The last point uses `end` itself, so rounding cannot leave the arc short. Screen y grows
    // downwards, so growing angles turn clockwise; `end` below `start` runs the other way, and n =
    // 0 gives only the end point.
    float a = i == n ? end : start + (end - start) * static_cast<float>(i) / static_cast<float>(n);
    points.emplace_back(cx + r * std::cos(a), cy + r * std::sin(a));
  }
  return points;
}

void paint_icon(ImDrawList* dl, const ImRect& rect, uint8_t kind, ImU32 colour, float stroke) {
  JX_ASSERT_UI_THREAD();
  // Icons are laid out on a 24 by 24 grid scaled by the shorter side: in an 18-point square u is
  // 0.75 and grid 12 lands at 9. In an oblong rectangle the icon sits at the top left. Stroke
  // width is not scaled.
  float u = std::min(rect.GetWidth(), rect.GetHeight()) / 24.0f;
  float left = rect.Min.x;
  float top = rect.Min.y;
  auto pt = [&](float x, float y) { return ImVec2(left + x * u, top + y * u); };
  auto line = [&](float x0, float y0, float x1, float y1) { dl->AddLine(pt(x0, y0), pt(x1, y1), colour, stroke); };
  auto poly = [&](std::initializer_list<ImVec2> grid) {
    std::vector<ImVec2> points;
    for (const ImVec2& g : grid) points.push_back(pt(g.x, g.y));
    // Flags of 0 leave the line open, so a closed shape has to repeat its first point.
    dl->AddPolyline(points.data(), static_cast<int>(points.size()), colour, 0, stroke);
  };
  auto circle = [&](float x, float y, float r) { dl->AddCircle(pt(x, y), r * u, colour, 0, stroke); };
  auto rrect = [&](float x0, float y0, float x1, float y1, float r) {
    dl->AddRect(pt(x0, y0), pt(x1, y1), colour, clamp_radius(r * u), 0, stroke);
  };
  auto arc = [&](float x, float y, float r, float a0, float a1, int n) {
    std::vector<ImVec2> points = arc_points(left + x * u, top + y * u, r * u, a0, a1, n);
    dl->AddPolyline(points.data(), static_cast<int>(points.size()), colour, 0, stroke);
  };
  auto spokes = [&](float r0, float r1) {
    for (int i = 0; i < 8; ++i) {
      float a = static_cast<float>(i) * std::numbers::pi_v<float> / 4.0f;
      line(12 + r0 * std::cos(a), 12 + r0 * std::sin(a), 12 + r1 * std::cos(a), 12 + r1 * std::sin(a));
    }
  };
  auto eye = [&]() {
    // Upper and lower arcs of one circle, left open at the sides, around a small pupil.
    arc(12, 12, 8.5f, -2.55f, -0.59f, 16);
    arc(12, 12, 8.5f, 0.59f, 2.55f, 16);
    circle(12, 12, 2.6f);
  };
  // Unknown kinds show icon 7. A new case needs this limit raised too, or it is never reached.
  if (kind > 28) kind = 7;
  switch (kind) {
    case 0:
      poly({{3, 10.5f}, {12, 3}, {21, 10.5f}});
      poly({{5.5f, 9.5f}, {5.5f, 20}, {18.5f, 20}, {18.5f, 9.5f}});
      break;
    case 1:
      circle(12, 12, 9);
      poly({{12, 7.5f}, {12, 12}, {15.2f, 14}});
      break;
    case 2:
      rrect(3, 5, 15, 14, 1.6f);
      rrect(17, 9, 21.5f, 19, 1.3f);
      break;
    case 3:
      line(4, 8, 17, 8);
      poly({{13.5f, 4.5f}, {17, 8}, {13.5f, 11.5f}});
      line(20, 16, 7, 16);
      poly({{10.5f, 12.5f}, {7, 16}, {10.5f, 19.5f}});
      break;
    case 4:
      line(5, 19, 5, 12);
      line(10, 19, 10, 6);
      line(15, 19, 15, 10);
      line(4, 19, 19, 19);
      break;
    case 5:
      circle(12, 12, 3.2f);
      spokes(5.4f, 8.4f);
      break;
    case 6:
      rrect(8.5f, 8.5f, 19.5f, 19.5f, 2);
      poly({{15.5f, 8.5f}, {15.5f, 6}, {6, 6}, {6, 15.5f}, {8.5f, 15.5f}});
      break;
    case 7:
      eye();
      break;
    case 8:
      eye();
      line(5, 5, 19, 19);
      break;
    case 9:
      arc(12, 12, 7.5f, -2.6f, 0.9f, 18);
      // Both strokes start at the arc's end, 12 + 7.5 cos 0.9 ≈ 16.66 and 12 + 7.5 sin 0.9 ≈
      // 17.87. Changing the arc's centre, radius or end angle means working these numbers out
      // again.
      line(16.662075f, 17.874952f, 15.462075f, 14.474952f);
      line(16.662075f, 17.874952f, 20.062075f, 16.274952f);
      break;
    case 10:
      circle(12, 12, 4.2f);
      spokes(6.6f, 8.8f);
      break;
    case 11:
      arc(12.5f, 12, 8.2f, -1.4f, 1.4f, 16);
      // Runs backwards, from the lower end to the upper one.
      arc(14.5f, 12, 7.2f, 1.35f, -1.35f, 16);
      break;
    case 12:
      line(5, 12, 19, 12);
      break;
    case 13:
      rrect(5.5f, 5.5f, 18.5f, 18.5f, 1.5f);
      break;
    case 14:
      rrect(5.5f, 8, 16, 18.5f, 1.5f);
      poly({{8.5f, 8}, {8.5f, 5.5f}, {18.5f, 5.5f}, {18.5f, 15.5f}, {16, 15.5f}});
      break;
    case 15:
      line(6, 6, 18, 18);
      line(18, 6, 6, 18);
      break;
    case 16:
      poly({{8.5f, 6.5f}, {14.5f, 12}, {8.5f, 17.5f}});
      break;
    case 17:
      poly({{15.5f, 6.5f}, {9.5f, 12}, {15.5f, 17.5f}});
      break;
    case 18:
      poly({{6, 12.5f}, {10.2f, 16.5f}, {18, 7.5f}});
      break;
    case 19:
      line(12, 5, 12, 19);
      line(5, 12, 19, 12);
      break;
    case 20:
      poly({{12, 3}, {19.5f, 6}, {19.5f, 12}});
      poly({{12, 3}, {4.5f, 6}, {4.5f, 12}});
      poly({{4.5f, 12}, {12, 21}, {19.5f, 12}});
      break;
    case 21:
      rrect(3, 4.5f, 21, 16.5f, 2);
      line(9, 20, 15, 20);
      line(12, 16.5f, 12, 20);
      break;
    case 22:
      rrect(7, 2.5f, 17, 21.5f, 2.4f);
      line(10.5f, 18, 13.5f, 18);
      break;
    case 23:
      rrect(3, 6, 21, 18, 2);
      line(8, 21, 16, 21);
      break;
    case 24:
      circle(12, 12, 9);
      line(12, 11, 12, 16.5f);
      dl->AddCircleFilled(pt(12, 7.8f), 1.15f * u, colour);
      break;
    case 25:
      line(12, 15.5f, 12, 4.5f);
      poly({{7.5f, 9}, {12, 4.5f}, {16.5f, 9}});
      poly({{4.5f, 15}, {4.5f, 19.5f}, {19.5f, 19.5f}, {19.5f, 15}});
      break;
    case 26:
      rrect(5, 10.5f, 19, 20, 2);
      // With y growing downwards, pi to 2 pi is the upper half of the circle, which rests on the
      // top edge of the box.
      arc(12, 10.5f, 4, std::numbers::pi_v<float>, 2 * std::numbers::pi_v<float>, 12);
      break;
    case 27: {
      circle(12, 12, 9);
      // Two ellipses of full height, narrowed to half widths of 3.15 and 6.48 inside the circle of
      // radius 9. Step 32 returns to the starting point and closes them.
      for (float f : {0.35f, 0.72f}) {
        std::vector<ImVec2> points;
        for (int i = 0; i <= 32; ++i) {
          float th = static_cast<float>(i) * 2 * std::numbers::pi_v<float> / 32;
          points.push_back(pt(12 + 9 * f * std::sin(th), 12 - 9 * std::cos(th)));
        }
        dl->AddPolyline(points.data(), static_cast<int>(points.size()), colour, 0, stroke);
      }
      line(3, 12, 21, 12);
      break;
    }
    case 28:
      poly({{3, 4.5f}, {21, 4.5f}, {21, 19.5f}, {3, 19.5f}, {3, 4.5f}});
      poly({{6.5f, 9}, {9.5f, 12}, {6.5f, 15}});
      line(11.5f, 15.5f, 17, 15.5f);
      break;
    default:
      break;
  }
}

std::string spaced_label(std::string_view text) {
  // Only texts of exactly nine bytes are grouped, "123456789" to "123 456 789"; other lengths pass
  // through, and the content is not checked for digits.
  if (text.size() != 9) return std::string(text);
  std::string out;
  out.reserve(11);
  out.append(text.substr(0, 3)).append(" ").append(text.substr(3, 3)).append(" ").append(text.substr(6, 3));
  return out;
}

bool is_lan_requester(std::string_view device_id) { return device_id.starts_with(kLanRequesterPrefix); }

std::string requester_display_id(std::string_view device_id) {
  if (!is_lan_requester(device_id)) return spaced_label(device_id);
  std::string_view address = device_id.substr(kLanRequesterPrefix.size());
  // After the prefix, the last colon is taken as the start of the port: "host:7000" gives "host"
  // and "[a::b]:7000" gives "a::b". An address that contains colons must therefore carry its port.
  const size_t colon = address.rfind(':');
  if (colon != std::string_view::npos) address = address.substr(0, colon);
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') address = address.substr(1, address.size() - 2);
  return std::string(address);
}

bool permission_checkboxes(HostPermissions* rights) {
  JX_ASSERT_UI_THREAD();
  bool changed = false;
  // Measured before the first box, while the cursor is still at the left edge of the line.
  float right_edge = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  // The boxes get an outline so that they show on the card fill.
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
  for (size_t i = 0; i < 6; ++i) {
    const RightText& r = kRightTexts[i];
    std::string label(r.text);
    if (i > 0) {
      // Gap, square box, inner spacing and label. SameLine has already stepped over the gap when
      // this is compared, so a box moves to the next line once less than 12 points would remain to
      // its right.
      float need = 12 + ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x +
                   ImGui::CalcTextSize(label.c_str()).x;
      ImGui::SameLine(0, 12);
      if (ImGui::GetCursorScreenPos().x + need > right_edge) ImGui::NewLine();
    }
    // The |= does not short-circuit, so the remaining boxes are still drawn after one has changed.
    changed |= ImGui::Checkbox(label.c_str(), &(rights->*r.flag));
    note_last_item(r.text);
  }
  ImGui::PopStyleVar();
  return changed;
}

void waiting_indicator(const Palette& p, std::string_view text, bool failed) {
  JX_ASSERT_UI_THREAD();
  ImVec2 pos = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Both states reserve the same 18-point square, so the text does not shift when waiting turns
  // into failure.
  ImGui::Dummy(ImVec2(18, 18));
  if (failed) {
    paint_icon(dl, ImRect(pos.x, pos.y, pos.x + 18, pos.y + 18), 24, p.danger, 1.6f);
  } else {
    loading_spinner(dl, pos.x + 9, pos.y + 9, 9, p.accent, ImGui::GetTime());
  }
  ImGui::SameLine(0, 8);
  sized_text(text, 13, p.text);
  ImGui::Dummy(ImVec2(0, 4));
}

void card_begin(const char* id, float inset_x, float inset_y) {
  JX_ASSERT_UI_THREAD();
  ImGui::PushID(id);
  splitters().emplace_back();
  // The card's height is known only after its content, so the content goes to channel 1 and
  // card_end later paints the background into channel 0, beneath it.
  splitters().back().Split(ImGui::GetWindowDrawList(), 2);
  splitters().back().SetCurrentChannel(ImGui::GetWindowDrawList(), 1);
  ImVec2 start = ImGui::GetCursorScreenPos();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  card_frames().push_back({start, inset_x, inset_y, std::max(1.0f, ImGui::GetContentRegionAvail().x),
                           window->WorkRect.Max.x, window->ContentRegionRect.Max.x});
  ImGui::SetCursorScreenPos(ImVec2(start.x + inset_x, start.y + inset_y));
  ImGui::BeginGroup();
  ImGui::PushItemWidth(-1);
  // The cursor is already past the left inset, so only the right one is taken off: 300 available
  // with an inset of 16 leaves 284, then 268. This must be measured before the window's right edge
  // is moved below.
  float width = ImGui::GetContentRegionAvail().x - inset_x;
  // Wrap positions are relative to the window, hence GetCursorPos and not the screen position in
  // `start`.
  ImGui::PushTextWrapPos(ImGui::GetCursorPos().x + std::max(1.0f, width));
  // The content column ends `inset_x` before the right edge.
  window->WorkRect.Max.x = start.x + card_frames().back().width - inset_x;
  window->ContentRegionRect.Max.x = window->WorkRect.Max.x;
}

void card_end(const Palette& p, float radius) {
  JX_ASSERT_UI_THREAD();
  // Undoes card_begin's changes before the group is closed; the pops mirror the pushes in reverse
  // order.
  ImGui::GetCurrentWindow()->WorkRect.Max.x = card_frames().back().saved_work;
  ImGui::GetCurrentWindow()->ContentRegionRect.Max.x = card_frames().back().saved_content;
  ImGui::PopTextWrapPos();
  ImGui::PopItemWidth();
  ImGui::EndGroup();
  CardFrame frame = card_frames().back();
  card_frames().pop_back();
  // EndGroup made the whole group the last item, so this is the content's lower right corner. Only
  // its y is used: the width was fixed in card_begin, so wide content does not stretch the card.
  ImVec2 content_end = ImGui::GetItemRectMax();
  ImVec2 min = frame.start;
  ImVec2 max(min.x + frame.width, content_end.y + frame.inset_y);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  splitters().back().SetCurrentChannel(dl, 0);
  dl->AddRectFilled(ImVec2(min.x, min.y + 1), ImVec2(max.x, max.y + 1), p.shadow, radius);
  dl->AddRectFilled(min, max, p.card, radius);
  dl->AddRect(min, max, p.border, radius, 0, 1.0f);
  // Joins the channels in order, background first, so the fill ends up under content that was
  // drawn earlier.
  splitters().back().Merge(dl);
  splitters().pop_back();
  // Goes back to the corner and claims the whole card as one item, so the next widget follows
  // below the bottom inset and the card itself is the last item.
  ImGui::SetCursorScreenPos(min);
  ImGui::Dummy(ImVec2(max.x - min.x, max.y - min.y));
  ImGui::PopID();
}

std::string mbps_text(uint32_t kbps) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(kbps) / 1000.0);
  std::string s(buf);
  while (!s.empty() && s.back() == '0') s.pop_back();
  // The zeros stop at the point, so whole numbers keep theirs: 10000 goes from "10.000" to "10."
  // to "10", 2500 gives "2.5" and 0 gives "0".
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace jx
