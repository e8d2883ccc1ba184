#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/peer_text.h"
#include "base/random.h"
#include "base/text.h"

namespace jx {
namespace {

// An environment value that names an absolute path, or nothing.
std::optional<std::string> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || v[0] != '/' || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

fs::path data_root() {
  if (auto local = absolute_env("LOCALAPPDATA")) return fs::path(*local);
  if (auto xdg = absolute_env("XDG_DATA_HOME")) return fs::path(*xdg);
  std::string home;
  if (auto h = absolute_env("HOME")) {
    home = *h;
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  } else {
    home = "/";
  }
  return fs::path(home) / ".local" / "share";
}

Error errno_error(const std::string& what, int err) {
  ErrorKind kind = ErrorKind::kIo;
  if (err == EEXIST) kind = ErrorKind::kAlreadyExists;
  if (err == ENOENT) kind = ErrorKind::kNotFound;
  if (err == EACCES || err == EPERM) kind = ErrorKind::kPermissionDenied;
  // The one failure a user can act on by themselves, said in their words.
  if (err == ENOSPC || err == EDQUOT) return Error(what + ": 磁盘空间不足", kind);
  return Error(what + ": " + std::strerror(err), kind);
}

// Writes every byte; an error names `path`.
Status write_all(int fd, ByteView bytes, const fs::path& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(path.string(), errno);
    }
    done += static_cast<size_t>(n);
  }
  return Ok{};
}

}  // namespace

fs::path data_dir() { return data_root() / "chenglan-remote"; }

fs::path startup_log_dir() { return data_root() / "澄岚远程"; }

Status create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return Ok{};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok{};
    return Error(dir.string() + ": 不是文件夹", ErrorKind::kAlreadyExists);
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    JX_TRY(create_private_dirs(dir.parent_path()));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno_error(dir.string(), errno);
  return Ok{};
}

namespace {

// Renames the entry `name` of the folder `dir_fd` to a free name with kForeignEntrySuffix, or
// removes it when it is a link; true when it is out of the way.
bool set_aside(int dir_fd, const std::string& name, bool is_link) {
  if (is_link) return ::unlinkat(dir_fd, name.c_str(), 0) == 0;
  for (int n = 0; n < 100; ++n) {
    std::string aside = name + std::string(kForeignEntrySuffix);
    if (n > 0) aside += std::to_string(n);
    if (::renameat2(dir_fd, name.c_str(), dir_fd, aside.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

// Takes other users' entries in `dir` out of use (see make_private_dir). Only for a folder that
// is ours and private, where no one else can add or swap an entry meanwhile.
void set_aside_foreign_entries(const fs::path& dir) {
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  struct stat own {};
  const int list_fd = ::fstat(dir_fd, &own) == 0 && own.st_uid == ::geteuid() && (own.st_mode & 022) == 0
                          ? ::dup(dir_fd)
                          : -1;
  DIR* listing = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
  if (listing == nullptr) {
    if (list_fd >= 0) ::close(list_fd);
    ::close(dir_fd);
    return;
  }
  std::vector<std::pair<std::string, bool>> foreign;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid == ::geteuid()) continue;
    foreign.emplace_back(std::string(name), S_ISLNK(st.st_mode));
  }
  ::closedir(listing);
  for (const auto& [name, is_link] : foreign) {
    if (set_aside(dir_fd, name, is_link)) log_line(format_text(kForeignEntryLog, {escape_peer_text(name)}));
  }
  ::close(dir_fd);
}

}  // namespace

Status make_private_dir(const fs::path& dir) {
  JX_TRY(create_private_dirs(dir));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno_error(dir.string(), errno);
  if (st.st_uid != ::geteuid()) return Ok{};
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0) {
    return errno_error(dir.string(), errno);
  }
  set_aside_foreign_entries(dir);
  return Ok{};
}

namespace {

// write_temp_file, with errors naming `named` (the file the caller means to replace), or the
// temporary file itself when `named` is empty.
Result<fs::path> write_temp(const fs::path& folder, ByteView bytes, const fs::path& named) {
  JX_TRY(create_private_dirs(folder));
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  int fd = -1;
  fs::path tmp;
  for (int attempt = 0; attempt < 65536; ++attempt) {
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name.push_back(kAlphabet[random_below(62)]);
    tmp = folder / name;
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    if (errno != EEXIST) return errno_error((named.empty() ? tmp : named).string(), errno);
  }
  if (fd < 0) return Error(folder.string() + ": 临时文件名已全部存在", ErrorKind::kAlreadyExists);

  const fs::path& shown = named.empty() ? tmp : named;
  Status st = write_all(fd, bytes, shown);
  if (st.ok() && ::fsync(fd) != 0) st = errno_error(shown.string(), errno);
  if (::close(fd) != 0 && st.ok()) st = errno_error(shown.string(), errno);
  if (!st.ok()) {
    ::unlink(tmp.c_str());
    return std::move(st).error();
  }
  return tmp;
}

}  // namespace

Result<fs::path> write_temp_file(const fs::path& folder, ByteView bytes) { return write_temp(folder, bytes, {}); }

int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without the flag: a new link fails on an existing name.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

namespace {

// Removes what an interrupted write left in `folder`: its temporary files last changed more than
// kStaleTempAgeNs ago. A younger one may be another writer's, still on its way. The folder may be
// one the user chose (an export's), so a file of that name is taken only when it looks like one
// of ours in every respect: a regular file of this user, 0600, with no other link.
constexpr int64_t kStaleTempAgeNs = 60'000'000'000;
void remove_stale_temp_siblings(const fs::path& folder) {
  timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return;
  const int64_t before_ns = int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec - kStaleTempAgeNs;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  const int dir_fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (!is_temp_file_name(entry->d_name)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600 || st.st_nlink != 1) continue;
    const int64_t changed_ns = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (changed_ns < before_ns) ::unlinkat(dir_fd, entry->d_name, 0);
  }
  ::closedir(dir);
}

// Moves the flushed temporary file `tmp` to `path` (over an existing one only when `replace`);
// on failure `tmp` is removed and the target is as it was.
Status write_through_temp(const fs::path& path, ByteView bytes, bool replace) {
  const fs::path folder = path.parent_path();
  if (folder.empty() || !path.has_filename()) {
    return Error("invalid input: 路径没有所在文件夹", ErrorKind::kInvalidInput);
  }
  JX_ASSIGN_OR_RETURN(const fs::path tmp, write_temp(folder, bytes, path));
  const int err = replace ? (::rename(tmp.c_str(), path.c_str()) == 0 ? 0 : errno) : rename_no_replace(tmp, path);
  if (err != 0) {
    ::unlink(tmp.c_str());
    return errno_error(path.string(), err);
  }
  // Folders outside the data folder (the autostart entry's, an exported profile's) are swept by
  // no start-up step: each write tidies its own folder.
  remove_stale_temp_siblings(folder);
  return Ok{};
}

}  // namespace

Status write_file_atomic(const fs::path& path, ByteView bytes) { return write_through_temp(path, bytes, true); }

Status create_file_atomic(const fs::path& path, ByteView bytes) { return write_through_temp(path, bytes, false); }

bool is_temp_file_name(std::string_view name) {
  if (name.size() != 10 || !name.starts_with(".tmp")) return false;
  for (char c : name.substr(4)) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

size_t remove_stale_files(const fs::path& folder, bool (*leftover)(std::string_view name), int64_t before_wall_ns) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  const int dir_fd = ::dirfd(dir);
  size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!leftover(name)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const int64_t changed_ns = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (changed_ns >= before_wall_ns) continue;
    if (::unlinkat(dir_fd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

Status write_file_plain(const fs::path& path, ByteView bytes) {
  if (path.has_parent_path()) JX_TRY(create_private_dirs(path.parent_path()));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno_error(path.string(), errno);
  Status st = write_all(fd, bytes, path);
  ::close(fd);
  return st;
}

Status append_file(const fs::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return errno_error(path.string(), errno);
  Status st = write_all(fd, as_bytes(text), path);
  ::close(fd);
  return st;
}

Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_error(path.string(), errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return errno_error(path.string(), err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string escape_field(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\x1f') {
      out += "\\u001f";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string unescape_field(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) {
      out.push_back('\\');
      ++i;
      continue;
    }
    char next = text[i + 1];
    if (next == '\\') {
      out.push_back('\\');
      i += 2;
      continue;
    }
    if (next == 'u') {
      // Up to four characters (fewer at the end), read as hex with one optional leading '+'.
      size_t start = i + 2;
      size_t taken = 0;
      size_t pos = start;
      while (taken < 4 && pos < text.size()) {
        next_code_point(text, pos);
        ++taken;
      }
      std::string_view digits = text.substr(start, pos - start);
      if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
      bool valid = !digits.empty();
      uint32_t value = 0;
      for (char d : digits) {
        int h = (d >= '0' && d <= '9') ? d - '0' : (d >= 'a' && d <= 'f') ? d - 'a' + 10
                : (d >= 'A' && d <= 'F') ? d - 'A' + 10 : -1;
        if (h < 0) {
          valid = false;
          break;
        }
        value = value * 16 + static_cast<uint32_t>(h);
      }
      if (valid && !(value >= 0xD800 && value <= 0xDFFF)) append_utf8(out, value);
      i = pos;
      continue;
    }
    // Any other character: keep it, drop the backslash.
    size_t pos = i + 1;
    next_code_point(text, pos);
    out.append(text.substr(i + 1, pos - (i + 1)));
    i = pos;
  }
  return out;
}

}  // namespace jx
