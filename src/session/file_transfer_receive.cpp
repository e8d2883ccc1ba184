#include "session/file_transfer_receive.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/peer_text.h"
#include "net/send.h"

namespace jx {
namespace {

namespace fs = std::filesystem;

static_assert(kMaxIncomingFiles == 16, "kTooManyIncomingFiles names the limit");

// Extensions up to this many bytes survive when a long name is shortened.
constexpr size_t kKeptExtensionBytes = 16;
// Attempts at moving a finished file into place when its target appears meanwhile.
constexpr int kMoveAttempts = 4;

std::string errno_text(int error) { return std::strerror(error); }

// The text of a failed write or create in the downloads folder: lack of space is said in the
// user's words, what they can act on.
std::string write_error_text(int error) {
  if (error == ENOSPC || error == EDQUOT) return std::string(kNotEnoughSpace);
  return errno_text(error);
}

bool is_forbidden(unsigned char c) { return c < 0x20 || std::strchr("\"*/:<>?\\|", c) != nullptr; }

std::string_view trim_dots_and_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == '.' || text.front() == ' ')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

// `text` cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::string_view cut_utf8(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The last component, with "." components skipped and ".." giving nothing.
std::string_view last_component(std::string_view path) {
  std::string_view last;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  return last == ".." ? std::string_view() : last;
}

// Characters that change how a name is shown without showing themselves: the bidirectional
// marks, embeddings, overrides and isolates, and the zero-width characters. A name holding them
// can show another extension than the one the file has ("\u202Efdp.exe" shows as "exe.pdf").
bool is_invisible_format(char32_t c) {
  return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0x061C || (c >= 0x200B && c <= 0x200D) || c == 0x2060 || c == 0xFEFF;
}

// `name` without invisible format characters, each run of white-space characters made one
// space, DEL and the C1 controls made '_', and each byte that is not part of a well-formed UTF-8
// character made '_' (so that taking characters out can never join stray bytes into a new one).
// Every other character is kept.
std::string drop_invisible_and_padding(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  size_t pos = 0;
  while (pos < name.size()) {
    const size_t start = pos;
    const char32_t c = next_code_point(name, pos);
    if (!is_valid_utf8(name.substr(start, pos - start))) {
      out.push_back('_');
      pos = start + 1;
      continue;
    }
    if (is_invisible_format(c)) continue;
    // DEL and the C1 controls (a terminal takes U+009B for the start of an escape sequence).
    if (c >= 0x7F && c <= 0x9F) {
      out.push_back('_');
      continue;
    }
    if (is_unicode_whitespace(c)) {
      if (out.empty() || out.back() != ' ') out.push_back(' ');
      continue;
    }
    out.append(name.substr(start, pos - start));
  }
  return out;
}

// Splits at the last dot when there is one that does not start the name.
std::pair<std::string_view, std::string_view> split_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// Padding spaces and dots at the end of the part before the extension are dropped, so that
// "report.pdf" + spaces + ".exe" is stored as "report.pdf.exe".
std::string trim_before_extension(std::string_view name) {
  auto [stem, extension] = split_extension(name);
  if (extension.empty()) return std::string(name);
  while (!stem.empty() && (stem.back() == '.' || stem.back() == ' ')) stem.remove_suffix(1);
  if (stem.empty()) return std::string(name);
  return std::string(stem) + "." + std::string(extension);
}

bool path_taken(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

bool name_free(const fs::path& target) { return !path_taken(target) && !path_taken(part_file_path(target)); }

std::string numbered_name(std::string_view stem, std::string_view extension, std::string_view number) {
  std::string name = format_text("{} ({})", {stem, number});
  if (!extension.empty()) name += "." + std::string(extension);
  return name;
}

Status write_all_at(int fd, uint64_t offset, ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(write_error_text(errno), ErrorKind::kIo);
    }
    done += static_cast<size_t>(n);
  }
  return Ok{};
}

void ack(const TransportSender& connection, uint64_t file_id, uint64_t received, bool ok) {
  (void)send_message(connection, FileAck{file_id, received, ok});
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string sanitize_file_name(std::string_view offered) {
  std::string replaced(last_component(offered));
  for (char& c : replaced) {
    if (is_forbidden(static_cast<unsigned char>(c))) c = '_';
  }
  const std::string visible = drop_invisible_and_padding(replaced);
  const std::string trimmed = trim_before_extension(trim_dots_and_spaces(visible));
  std::string_view name = trimmed;
  if (name.size() > kMaxStoredNameBytes) {
    auto [stem, extension] = split_extension(name);
    std::string shortened;
    if (!extension.empty() && extension.size() <= kKeptExtensionBytes) {
      shortened =
          std::string(cut_utf8(stem, kMaxStoredNameBytes - extension.size() - 1)) + "." + std::string(extension);
    } else {
      shortened = std::string(cut_utf8(name, kMaxStoredNameBytes));
    }
    std::string result = trim_before_extension(trim_dots_and_spaces(shortened));
    return result.empty() ? "file" : result;
  }
  return name.empty() ? "file" : std::string(name);
}

fs::path part_file_path(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".part");
}

bool is_part_file_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".part";
  return name.size() > kSuffix.size() + 1 && name.front() == '.' && name.ends_with(kSuffix);
}

fs::path choose_target(const fs::path& folder, const std::string& name, int64_t process_id) {
  fs::path plain = folder / name;
  if (name_free(plain)) return plain;
  auto [stem, extension] = split_extension(name);
  for (int n = 1; n <= kMaxNumberedName; ++n) {
    fs::path candidate = folder / numbered_name(stem, extension, std::to_string(n));
    if (name_free(candidate)) return candidate;
  }
  return folder / numbered_name(stem, extension, std::to_string(process_id));
}

fs::path downloads_dir() { return data_dir() / "downloads"; }

std::optional<uint64_t> free_space_bytes(const fs::path& folder) {
  struct statvfs space {};
  if (::statvfs(folder.c_str(), &space) != 0) return std::nullopt;
  const unsigned __int128 bytes = static_cast<unsigned __int128>(space.f_bavail) * space.f_frsize;
  return bytes > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(bytes);
}

IncomingFiles::IncomingFiles(TransferRecords& records, fs::path folder, FreeSpaceQuery free_space)
    : records_(records), folder_(std::move(folder)), free_space_(std::move(free_space)) {
  (void)create_private_dirs(folder_);
}

IncomingFiles::~IncomingFiles() { drop_incoming_files(); }

void IncomingFiles::on_file_offer(const FileOffer& offer, const TransportSender& connection) {
  // Each file being received holds a descriptor: a peer may not take them all. (An offer that
  // reuses an ID replaces its file and so does not add one.)
  if (files_.size() >= kMaxIncomingFiles && !files_.contains(offer.file_id)) {
    if (++over_limit_refusals_ <= kAuditedOverLimitRefusals) {
      const std::string shown = escape_peer_text(sanitize_file_name(offer.file_name));
      records_.upsert(TransferRecord{shown, offer.file_id, 0, offer.file_size, true, TransferDirection::kReceive, true});
      append_audit_log("文件落盘失败", format_text("{}: {}", {shown, kTooManyIncomingFiles}));
    }
    ack(connection, offer.file_id, 0, false);
    return;
  }
  if (auto previous = files_.find(offer.file_id); previous != files_.end()) {
    // The peer reused an ID: the earlier file can no longer be completed, whether or not this
    // offer is taken (its record is replaced below).
    close_fd(previous->second.fd);
    ::unlink(previous->second.part.c_str());
    files_.erase(previous);
  }
  const std::string name = sanitize_file_name(offer.file_name);
  // The page and the audit log show the name escaped; the folder gets it as sanitised.
  const std::string shown = escape_peer_text(name);
  IncomingFile entry;
  entry.name = name;
  entry.shown_name = shown;
  entry.target = choose_target(folder_, name, static_cast<int64_t>(::getpid()));
  entry.part = part_file_path(entry.target);
  entry.size = offer.file_size;
  records_.upsert(TransferRecord{shown, offer.file_id, 0, offer.file_size, false, TransferDirection::kReceive, false});

  auto refuse = [&](const std::string& reason) {
    records_.update(offer.file_id, TransferDirection::kReceive, 0, true, true);
    append_audit_log("文件落盘失败", format_text("{}: {}", {shown, reason}));
    ack(connection, offer.file_id, 0, false);
  };

  // Every file being received may still write what it was promised: this one must fit beside
  // them and leave the reserve free.
  if (const std::optional<uint64_t> room = free_space_ ? free_space_(folder_) : std::nullopt) {
    const unsigned __int128 needed = static_cast<unsigned __int128>(offer.file_size) +
                                     promised_bytes() + kFreeSpaceReserveBytes;
    if (needed > *room) return refuse(std::string(kNotEnoughSpace));
  }
  entry.fd = ::open(entry.part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (entry.fd < 0) return refuse(write_error_text(errno));

  append_audit_log("接收文件", format_text("{} ({})", {shown, std::to_string(offer.file_size)}));

  if (offer.file_size == 0) {
    finish(offer.file_id, entry, std::nullopt, connection);
    return;
  }
  files_.emplace(offer.file_id, std::move(entry));
  ack(connection, offer.file_id, 0, true);
}

void IncomingFiles::on_file_chunk(const FileChunkView& chunk, const TransportSender& connection) {
  auto found = files_.find(chunk.file_id);
  if (found == files_.end()) return;
  IncomingFile& entry = found->second;

  uint64_t end = 0;
  if (__builtin_add_overflow(chunk.offset, static_cast<uint64_t>(chunk.data.size()), &end) || end > entry.size) return;

  if (Status written = write_all_at(entry.fd, chunk.offset, chunk.data); !written.ok()) {
    IncomingFile failed = std::move(entry);
    files_.erase(found);
    finish(chunk.file_id, failed, written.error().text, connection);
    return;
  }
  if (chunk.offset <= entry.received) entry.received = std::max(entry.received, end);
  entry.unflushed += chunk.data.size();
  if (entry.unflushed >= kWritebackIntervalBytes) {
    // Starts writing the dirty pages without waiting for them; the final fsync still decides.
    (void)::sync_file_range(entry.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    entry.unflushed = 0;
  }

  if (entry.received == entry.size) {
    IncomingFile complete = std::move(entry);
    files_.erase(found);
    finish(chunk.file_id, complete, std::nullopt, connection);
    return;
  }
  records_.update(chunk.file_id, TransferDirection::kReceive, entry.received, false, false);
  if (entry.received - entry.last_acked >= kReceiverAckIntervalBytes) {
    entry.last_acked = entry.received;
    ack(connection, chunk.file_id, entry.received, true);
  }
}

uint64_t IncomingFiles::promised_bytes() const {
  uint64_t promised = 0;
  for (const auto& [file_id, entry] : files_) {
    if (__builtin_add_overflow(promised, entry.size - entry.received, &promised)) return UINT64_MAX;
  }
  return promised;
}

Status IncomingFiles::move_into_place(IncomingFile& entry) {
  for (int attempt = 0; attempt < kMoveAttempts; ++attempt) {
    int error = rename_no_replace(entry.part, entry.target);
    if (error == 0) return Ok{};
    if (error != EEXIST) return Error(errno_text(error), ErrorKind::kIo);
    // Something took the target meanwhile: the next free name.
    entry.target = choose_target(folder_, entry.name, static_cast<int64_t>(::getpid()));
  }
  return Error(errno_text(EEXIST), ErrorKind::kAlreadyExists);
}

void IncomingFiles::finish(uint64_t file_id, IncomingFile& entry, std::optional<std::string> error,
                           const TransportSender& connection) {
  if (!error) {
    if (::fsync(entry.fd) != 0) error = write_error_text(errno);
    if (::close(entry.fd) != 0 && !error) error = write_error_text(errno);
    entry.fd = -1;
    if (!error) {
      if (Status moved = move_into_place(entry); !moved.ok()) error = moved.error().text;
    }
  } else {
    close_fd(entry.fd);
  }
  const bool failed = error.has_value();
  // The audit line comes first: whoever sees the finished record, or the sender's finished
  // record after the final acknowledgement, also finds the line.
  if (failed) {
    ::unlink(entry.part.c_str());
    append_audit_log("文件落盘失败", format_text("{}: {}", {entry.shown_name, *error}));
  } else {
    append_audit_log("文件接收完成", entry.shown_name);
  }
  records_.update(file_id, TransferDirection::kReceive, entry.received, true, failed);
  ack(connection, file_id, failed ? 0 : entry.received, !failed);
}

void IncomingFiles::drop_incoming_files() {
  for (auto& [file_id, entry] : files_) {
    close_fd(entry.fd);
    ::unlink(entry.part.c_str());
    records_.update(file_id, TransferDirection::kReceive, entry.received, true, true);
  }
  files_.clear();
  if (over_limit_refusals_ > kAuditedOverLimitRefusals) {
    const uint64_t unaudited = over_limit_refusals_ - kAuditedOverLimitRefusals;
    append_audit_log("文件落盘失败", format_text(kOverLimitRefusalsAudit, {std::to_string(unaudited)}));
  }
  over_limit_refusals_ = 0;
}

}  // namespace jx
