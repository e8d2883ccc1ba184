#pragma once
// The receiving side of file transfer: names, the downloads folder and the files of one session.
//
// Each offered file is written into a part file ".<name>.part" beside its target in the
// "downloads" folder of the data directory, chunk by chunk at each chunk's offset, and moved to
// its target when complete. A received file never replaces an existing one: the target is the
// offered name or the first free numbered form of it, and the final move refuses to overwrite.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "net/transport.h"
#include "proto/messages.h"
#include "session/file_transfer.h"

namespace jx {

inline constexpr uint64_t kReceiverAckIntervalBytes = 524'288;
inline constexpr int kMaxNumberedName = 9999;
// Bytes written to a part file between two requests to start writing them to disk, so that the
// final flush finds little left to write and the disk works while the transfer still runs.
inline constexpr uint64_t kWritebackIntervalBytes = 4 * 1024 * 1024;
// Longest stored file name in bytes, leaving room in the system's 255-byte limit for a number
// and for the part file's dot and ".part".
inline constexpr size_t kMaxStoredNameBytes = 200;
// Refusal of an offer that does not fit, and a write that failed for lack of space.
inline constexpr std::string_view kNotEnoughSpace = "磁盘空间不足";
// Free space an offer may not take: the disk keeps at least this much after every file being
// received has got the bytes it was promised, so that receiving never fills it.
inline constexpr uint64_t kFreeSpaceReserveBytes = 64 * 1024 * 1024;
// Files one session receives at the same time, each holding an open part file. Offers beyond
// are refused with kTooManyIncomingFiles.
inline constexpr size_t kMaxIncomingFiles = 16;
inline constexpr std::string_view kTooManyIncomingFiles = "同时接收的文件过多（最多 16 个），请等前面的文件收完再发";
// Refusals for too many files audited one by one in a session; later ones are counted and
// audited together when the session's receiving side ends.
inline constexpr int kAuditedOverLimitRefusals = 3;
inline constexpr std::string_view kOverLimitRefusalsAudit = "另有 {} 个文件因同时接收过多被拒绝";

// The offered name reduced to a plain file name: its last path component (split at '/' and
// '\'), the characters "*/:<>?\|, the controls (below 0x20, DEL, U+0080-U+009F) and bytes
// that are not UTF-8 replaced by '_', the bidirectional controls (U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069, U+061C) and zero-width characters (U+200B-U+200D, U+2060,
// U+FEFF) removed, each run of white space made one space, dots and spaces removed at both ends
// and before the extension, at most kMaxStoredNameBytes bytes (the extension kept when short),
// and "file" when nothing remains. Never contains a separator, never "." or "..". What is
// stored is what is shown: no character can make the name look like another.
std::string sanitize_file_name(std::string_view offered);

// `target` with its file name replaced by "." + name + ".part".
std::filesystem::path part_file_path(const std::filesystem::path& target);
// True for the name of such a part file: a dot, a name, ".part". Received files never start with
// a dot (sanitize_file_name), so in the downloads folder these are only part files.
bool is_part_file_name(std::string_view name);

// The first free target for `name` in `folder`: the name itself, then "stem (n).ext" for n from
// 1 to 9,999, a name being free when neither it nor its part file exists (a dangling link counts
// as existing); when all are taken, the same form with `process_id` in place of n, untested.
std::filesystem::path choose_target(const std::filesystem::path& folder, const std::string& name, int64_t process_id);

// "downloads" in the data directory.
std::filesystem::path downloads_dir();

// The bytes an unprivileged user may still write on the file system of `folder`, or nothing when
// that cannot be told.
using FreeSpaceQuery = std::function<std::optional<uint64_t>(const std::filesystem::path& folder)>;
std::optional<uint64_t> free_space_bytes(const std::filesystem::path& folder);

// The files one session is receiving. Created when the session starts; one thread at a time
// (the session's receiving thread) calls it. Replies go out on the connection passed to each
// call; their sending errors are ignored.
class IncomingFiles {
 public:
  // Creates `folder` with every missing level (failures ignored). `free_space` tells the room
  // left on the folder's file system (tests give a small disk of their own).
  IncomingFiles(TransferRecords& records, std::filesystem::path folder, FreeSpaceQuery free_space = free_space_bytes);
  // Drops whatever is still unfinished.
  ~IncomingFiles();
  IncomingFiles(const IncomingFiles&) = delete;
  IncomingFiles& operator=(const IncomingFiles&) = delete;

  // Kind 27. Refuses (FileAck {id, 0, false}) when the part file cannot be created, when the
  // folder's file system would keep less than kFreeSpaceReserveBytes free after this file and
  // the bytes still to come of every file being received (kNotEnoughSpace), or when
  // kMaxIncomingFiles files are being received already (the first kAuditedOverLimitRefusals of
  // those refusals get a failed record and an audit line, later ones are only counted). An
  // offer that reuses the ID of a file still being received ends that file (its part file
  // deleted) whether or not the new one is taken. The transfer record and the audit lines carry
  // the name through escape_peer_text.
  void on_file_offer(const FileOffer& offer, const TransportSender& connection);
  // Kind 28. Chunks of unknown transfers, and chunks ending beyond the offered size, are dropped.
  // A write that fails for lack of space ends the file with kNotEnoughSpace.
  void on_file_chunk(const FileChunkView& chunk, const TransportSender& connection);
  void on_file_chunk(const FileChunk& chunk, const TransportSender& connection) {
    on_file_chunk(FileChunkView(chunk), connection);
  }
  // The session's receiving side ended: every unfinished part file is deleted and its record
  // marked failed, without acknowledgement or audit (except the count of offers refused for too
  // many files that were not audited one by one).
  void drop_incoming_files();

  const std::filesystem::path& folder() const { return folder_; }
  size_t unfinished() const { return files_.size(); }

 private:
  struct IncomingFile {
    std::string name;        // as sanitised: the stored file's name
    std::string shown_name;  // `name` through escape_peer_text: the record's and the audit's
    std::filesystem::path target;
    std::filesystem::path part;
    int fd = -1;
    uint64_t received = 0;
    uint64_t size = 0;
    uint64_t last_acked = 0;
    uint64_t unflushed = 0;  // bytes written since writeback was last started
  };

  // Ends one file; `error` empty means success (flush, then move into place).
  void finish(uint64_t file_id, IncomingFile& entry, std::optional<std::string> error,
              const TransportSender& connection);
  // Moves the finished part file to a free target without ever replacing a file.
  Status move_into_place(IncomingFile& entry);
  // The bytes still to come of the files being received.
  uint64_t promised_bytes() const;

  TransferRecords& records_;
  std::filesystem::path folder_;
  FreeSpaceQuery free_space_;
  std::map<uint64_t, IncomingFile> files_;
  uint64_t over_limit_refusals_ = 0;
};

}  // namespace jx
