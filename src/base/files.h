#pragma once
// The data directory and the ways its small files are written.
//
// The data directory is "chenglan-remote" under LOCALAPPDATA when that names an absolute path,
// else under $XDG_DATA_HOME (absolute) or ~/.local/share. The start-up log folder "澄岚远程" sits
// beside it. Folders are created 0700 and files 0600: this is per-user state, never shared.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace jx {

namespace fs = std::filesystem;

// Never fails, never touches the disk.
fs::path data_dir();
// The folder of the start-up log ("澄岚远程", beside the data directory).
fs::path startup_log_dir();

// Creates `dir` with every missing level, new levels 0700.
Status create_private_dirs(const fs::path& dir);
// The same for a folder that must be private whoever made it (the data folder): when `dir`
// exists already as a folder of this user that others may read, write or enter, those rights
// are taken away (its owner's stay). A folder of another user is left as it is.
Status make_private_dir(const fs::path& dir);

// Replaces `path` with exactly `bytes`: a new file ".tmp" plus six random letters or digits in
// the same folder, flushed, then renamed over the target. The target is never seen half-written.
Status write_file_atomic(const fs::path& path, ByteView bytes);
inline Status write_file_atomic(const fs::path& path, std::string_view text) {
  return write_file_atomic(path, as_bytes(text));
}

// Creates or truncates `path` (0600 when created) and writes `bytes`, creating the folder first.
Status write_file_plain(const fs::path& path, ByteView bytes);
inline Status write_file_plain(const fs::path& path, std::string_view text) {
  return write_file_plain(path, as_bytes(text));
}

// Appends `text` in one write call, creating the file (0600) when missing.
Status append_file(const fs::path& path, std::string_view text);

// The whole file, or an error when it cannot be read.
Result<std::string> read_file(const fs::path& path);

// The escape of line-file text fields: backslash -> two backslashes, 0x1F -> "\u001f".
std::string escape_field(std::string_view text);
// The inverse, lenient: never fails.
std::string unescape_field(std::string_view text);

}  // namespace jx
