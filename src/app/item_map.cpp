/*
 * Writes what the interface shows to a text file, one line per noted item or drawn text, and logs
 * mouse button changes to a second file beside it. `begin_frame` must run before the widgets draw
 * and `end_frame` after them, because the lists are collected by the widget code in between. The
 * map is replaced only when its content changes, while the log grows line by line up to a limit.
 */
#include "app/item_map.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/files.h"
#include "base/text.h"
#include "views/widgets.h"

namespace jx {
namespace {

// Writes x, y, width and height, each followed by a tab. The values are scaled and rounded
// separately, so x plus width can differ by a pixel from the rounded right edge: at zoom 1, a left
// of 0.4 and a width of 0.4 both give 0, though the right edge 0.8 rounds to 1.
void append_rect(std::string& out, const ImRect& rect, float zoom) {
  const auto pixel = [&](float value) { return std::to_string(static_cast<long>(std::lround(value * zoom))); };
  out += pixel(rect.Min.x) + "\t" + pixel(rect.Min.y) + "\t" + pixel(rect.GetWidth()) + "\t" +
         pixel(rect.GetHeight()) + "\t";
}

void append_line(std::string& out, std::string_view kind, const ImRect& rect, const ImRect& visible,
                 std::string_view name, float zoom) {
  out += kind;
  out += "\t";
  append_rect(out, rect, zoom);
  append_rect(out, visible, zoom);
  out += item_map_field(name);
  out += "\n";
}

}  // namespace

// Returns null, meaning no map, when the variable is unset, empty, not an absolute path or not
// valid UTF-8. The null test must come first, as the others read the string.
std::unique_ptr<ItemMapFile> ItemMapFile::from_environment() {
  const char* value = std::getenv("JX_ITEM_MAP");
  if (value == nullptr || value[0] != '/' || !is_valid_utf8(value)) return nullptr;
  return std::make_unique<ItemMapFile>(value);
}

void ItemMapFile::begin_frame() {
  forget_noted_items();
  forget_drawn_texts();
  record_drawn_texts(true);
}

void ItemMapFile::end_frame(float zoom) {
  std::string body;
  for (const NotedItem& item : noted_items()) append_line(body, "item", item.rect, item.visible, item.name, zoom);
  for (const DrawnText& text : drawn_texts()) append_line(body, "text", text.rect, text.visible, text.text, zoom);
  // The comparison leaves out the numbered header, which would otherwise make every frame look
  // changed.
  if (body == last_body_) return;
  // Written beside the target and then renamed over it, so a reader finds either the old map or
  // the complete new one.
  const std::filesystem::path next = path_.string() + ".new";
  const std::string file = "map\t" + std::to_string(written_ + 1) + "\n" + body;
  if (!write_file_plain(next, file).ok()) return;
  std::error_code error;
  std::filesystem::rename(next, path_, error);
  if (error) return;
  // Number and body advance only after the rename succeeded. After a failure the next frame tries
  // again with the same number, even if the picture has not changed.
  ++written_;
  last_body_ = std::move(body);
}

// Opens and closes the file for each line, so a line can be read as soon as the call returns. The
// first write replaces an existing log; once the counted size passes 1 MiB, the next line starts
// the file over.
void ItemMapFile::note_input(std::string_view line) {
  constexpr uintmax_t kJournalLimit = 1 << 20;
  const std::string journal = path_.string() + ".input";
  const bool fresh = journal_size_ == 0 || journal_size_ > kJournalLimit;
  std::FILE* file = std::fopen(journal.c_str(), fresh ? "w" : "a");
  if (file == nullptr) return;
  // Reset only after the file opened, so a failed open leaves the count as it was.
  if (fresh) journal_size_ = 0;
  const std::string text = std::string(line) + "\n";
  if (std::fwrite(text.data(), 1, text.size(), file) == text.size()) journal_size_ += text.size();
  std::fclose(file);
}

// Needs a current ImGui context whose frame has begun, since the click and release flags hold for
// one frame. Pointer movement alone logs nothing.
void ItemMapFile::note_frame_input() {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  const ImGuiIO& io = g.IO;
  bool changed = false;
  for (int b = 0; b < 3; ++b) changed = changed || io.MouseClicked[b] || io.MouseReleased[b];
  if (!changed) return;
  const ImGuiWindow* modal = ImGui::GetTopMostPopupModal();
  char line[512];
  // `snprintf` cuts the line at 511 characters, so long window names cost the fields at the end,
  // not memory.
  std::snprintf(line, sizeof line,
                "frame %d pointer %.0f,%.0f down %d%d%d clicked %d%d%d released %d%d%d window %s hovered %08x active %08x "
                "modal %s popups %d owned %d",
                g.FrameCount, io.MousePos.x, io.MousePos.y, io.MouseDown[0], io.MouseDown[1], io.MouseDown[2],
                io.MouseClicked[0], io.MouseClicked[1], io.MouseClicked[2], io.MouseReleased[0], io.MouseReleased[1],
                io.MouseReleased[2], g.HoveredWindow != nullptr ? g.HoveredWindow->Name : "-", g.HoveredId, g.ActiveId,
                modal != nullptr ? modal->Name : "-", g.OpenPopupStack.Size, io.MouseDownOwned[0] ? 1 : 0);
  note_input(line);
}

// Keeps a name within one field of one line. The backslash is escaped too, so a real tab (`\t`)
// stays distinct from a typed backslash and t (`\\t`). Going byte by byte does not split UTF-8
// characters, whose multi-byte sequences contain none of these three bytes.
std::string item_map_field(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace jx
