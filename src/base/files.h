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
// What another user put directly in a folder of ours while it was open is then taken out of use,
// since the program would follow it: their links (a "downloads" or "audit.log" leading into
// their own folder or file) are removed, their files and folders renamed to
// kForeignEntrySuffix after their name, each one logged. Once the folder is private no one else
// can put anything there again.
Status make_private_dir(const fs::path& dir);
inline constexpr std::string_view kForeignEntrySuffix = ".其他用户";
inline constexpr std::string_view kForeignEntryLog = "数据文件夹中有其他用户放入的“{}”，已停用";

// Replaces `path` with exactly `bytes`: a new file ".tmp" plus six random letters or digits in
// the same folder, flushed, then renamed over the target. The target is never seen half-written,
// not after a crash nor on a full disk: it holds the old content or the new one. Every file the
// program keeps goes through here (or `create_file_atomic`). After a write, the folder's
// temporary files of that name form older than a minute (left by a run that was killed while
// writing: regular files of this user, 0600, with one link) are removed.
Status write_file_atomic(const fs::path& path, ByteView bytes);
inline Status write_file_atomic(const fs::path& path, std::string_view text) {
  return write_file_atomic(path, as_bytes(text));
}

// As `write_file_atomic`, but only when `path` does not exist yet: an existing target is left
// as it is and the result is an ErrorKind::kAlreadyExists error.
Status create_file_atomic(const fs::path& path, ByteView bytes);

// Writes `bytes` to a new temporary file in `folder` (created when missing), named as
// `write_file_atomic` names its own, and flushes it to the disk; its path, or the error (nothing
// left behind). For callers that move the file into place themselves.
Result<fs::path> write_temp_file(const fs::path& folder, ByteView bytes);

// Moves `from` to `to` only when `to` does not exist; 0, or the errno (EEXIST when it does).
int rename_no_replace(const fs::path& from, const fs::path& to);

// True for the names of those temporary files: ".tmp" followed by six ASCII letters or digits.
bool is_temp_file_name(std::string_view name);

// Removes the regular files directly in `folder` whose name `leftover` accepts and whose last
// change is older than `before_wall_ns` (nanoseconds since 1970): what an earlier, interrupted
// run left behind. Links and folders are never touched. Returns how many were removed; a folder
// that is missing or cannot be read removes nothing.
size_t remove_stale_files(const fs::path& folder, bool (*leftover)(std::string_view name), int64_t before_wall_ns);

// Creates or truncates `path` (0600 when created) and writes `bytes`, creating the folder first.
// A crash or a full disk can leave the file short: not for anything the program reads back.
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
