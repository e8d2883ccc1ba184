#pragma once
// The item map: for a test that drives the real program through its window, the program writes
// where each labelled item and each text of its latest frame sits in the window, so that the
// test finds a button or a line by its label instead of by a place or a colour. Written only
// when the environment variable JX_ITEM_MAP names an absolute file path; without it nothing is
// recorded and nothing is written.
//
// The file is replaced whole (a sibling ".new" renamed over it) whenever the frame's items
// differ from the last written. Line format, fields separated by tabs:
//   map <n>                                   the n-th map written, first line
//   item|text <x> <y> <w> <h> <vx> <vy> <vw> <vh> <name>
// Places are window pixels: the item's rectangle, then the part of it its clipping let show
// (empty when scrolled out). Items are noted click targets named by their label or id; texts are
// painted labels. Backslash, tab and line break in a name are written as \\, \t and \n.
//
// Beside it, "<map>.input" keeps a journal of the pointer's buttons: each press and release the
// window system reported, and each frame in which the toolkit saw a button change, with what it
// made of it (where the pointer was, which window and item it was over, which item was active,
// which modal was open). A test that finds a click not taken prints it. Appended as it goes,
// started afresh when it passes 1 MiB.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace jx {

class ItemMapFile {
 public:
  // The map asked for by JX_ITEM_MAP, or null when it is not set to an absolute path.
  static std::unique_ptr<ItemMapFile> from_environment();
  explicit ItemMapFile(std::filesystem::path path) : path_(std::move(path)) {}

  // Before the frame is built: forgets the previous frame's items and starts recording.
  void begin_frame();
  // After the frame is built: writes the map when it changed. `zoom` is the window pixels per
  // interface point.
  void end_frame(float zoom);
  // Adds one line to the input journal.
  void note_input(std::string_view line);
  // After the frame is built: a line for the frame when the toolkit saw a button change in it.
  void note_frame_input();

 private:
  std::filesystem::path path_;
  std::string last_body_;
  unsigned long written_ = 0;
  uintmax_t journal_size_ = 0;
};

// The name escaped for one field of the map's line (see above).
std::string item_map_field(std::string_view name);

}  // namespace jx
