#pragma once
// File transfer between the two ends of a session: the sending side and the shared state.
//
// Either end may send files while a session runs, each as a transfer of its own: a FileOffer,
// then FileChunk messages of at most 64 KiB, with FileAck messages coming back. The sender reads
// the file on its own thread "jx-file-send" and keeps at most 2 MiB beyond the last
// acknowledgement in flight. The receiving side lives in session/file_transfer_receive.h.
//
// A `FileTransferHub` holds the state one process keeps across sessions: the next transfer ID,
// the sending link of the running session, the table of sends in progress and the transfer
// records the file-transfer page shows. The program makes one and passes it to each session's
// tools; tests build their own so that two ends can live in one process.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/thread.h"
#include "net/transport.h"
#include "proto/messages.h"

namespace jx {

inline constexpr size_t kFileChunkBytes = 65536;
inline constexpr uint64_t kFileAckWindowBytes = 2 * 1024 * 1024;
inline constexpr int64_t kFirstAckWaitMs = 15'000;
inline constexpr int64_t kWindowAckWaitMs = 15'000;
inline constexpr int64_t kFinalAckWaitMs = 30'000;

inline constexpr std::string_view kNoSessionForFile = "没有连接中的会话";
inline constexpr std::string_view kOnlySingleFile = "只能发送单个文件";
inline constexpr std::string_view kSendStartedToast = "开始发送 {}";
inline constexpr std::string_view kSendFailedToast = "发送失败：{}";

enum class TransferDirection : uint8_t { kSend = 0, kReceive = 1 };

// One transfer as the file-transfer page shows it. Identified by (`file_id`, `direction`): an ID
// the peer chose can equal one chosen here.
struct TransferRecord {
  std::string name;
  uint64_t file_id = 0;
  uint64_t bytes_done = 0;  // sent (send) or stored contiguously from the start (receive)
  uint64_t size = 0;
  bool finished = false;
  TransferDirection direction = TransferDirection::kSend;
  bool failed = false;

  bool operator==(const TransferRecord&) const = default;
};

// The list of transfer records, oldest first. Thread-safe; each call holds the lock briefly.
// Records stay for the life of the list.
class TransferRecords {
 public:
  // Removes every record with the same (file_id, direction) and appends `record`.
  void upsert(const TransferRecord& record);
  // Sets these fields of the first record with (file_id, direction); none: nothing.
  void update(uint64_t file_id, TransferDirection direction, uint64_t bytes_done, bool finished, bool failed);
  std::vector<TransferRecord> snapshot() const;
  // Whether a transfer is under way: a record neither finished nor failed.
  bool running() const;
  std::optional<TransferRecord> find(uint64_t file_id, TransferDirection direction) const;

 private:
  mutable std::mutex mutex_;
  std::vector<TransferRecord> records_;
};

// What the receiver has told the sender of one send so far. Shared by the sending thread and
// the thread that receives acknowledgements.
struct FileSendAck {
  enum class State { kWaiting, kAcknowledged, kFailed };

  std::mutex mutex;
  std::condition_variable changed;
  State state = State::kWaiting;
  uint64_t offset = 0;  // the highest `received` seen, once acknowledged
};

// True when `ack` is acknowledged with an offset of at least `target` before `timeout_ms` have
// passed on `clock`; false at once when it is (or becomes) failed. Blocks the calling thread.
// Deadlines are read from `clock`, so a test clock moved forward ends the wait within a short
// real-time slice.
bool wait_file_ack(FileSendAck& ack, uint64_t target, int64_t timeout_ms, Clock& clock);

// Writes the start of a FileChunk body (ID, offset, data count) into `body`, growing it to hold
// `length` bytes of data, and returns the whole body; the data goes where file_chunk_data
// points. The bytes are those of file_chunk_to_bytes for the same chunk.
ByteView encode_file_chunk_in_place(Bytes& body, uint64_t file_id, uint64_t offset, size_t length);
std::span<uint8_t> file_chunk_data(Bytes& body, size_t length);

// The outcome of `send_file`: the toast the caller shows, and the transfer ID when started.
struct SendFileOutcome {
  bool started = false;
  uint64_t file_id = 0;
  std::string toast;  // "开始发送 {name}" or "发送失败：{reason}"
};

class FileTransferHub {
 public:
  // `clock` times the acknowledgement waits; the second form names the clock at each reading
  // (an owner whose clock may be replaced after the hub was made).
  explicit FileTransferHub(Clock& clock) : clock_([&clock]() -> Clock& { return clock; }) {}
  explicit FileTransferHub(std::function<Clock&()> clock) : clock_(std::move(clock)) {}
  // Fails every send still waiting and joins the sending threads.
  ~FileTransferHub();
  FileTransferHub(const FileTransferHub&) = delete;
  FileTransferHub& operator=(const FileTransferHub&) = delete;

  // Stores (or empties) the running session's sending link. A running send keeps its own copy.
  void set_link(const TransportSender& link);
  void clear_link();
  // Whether a running session's sending link is stored.
  bool has_link();

  // Starts sending the file at `path` on a new "jx-file-send" thread. The offered name is the
  // path's last component, invalid UTF-8 replaced by U+FFFD. Any thread (the views call it from
  // the frame); blocks only for opening the file and queuing the offer.
  SendFileOutcome send_file(const std::filesystem::path& path);

  // Applies one acknowledgement from the peer. Called by the receiving thread of the session.
  // Takes the table's lock and, under it, the entry's lock.
  void on_file_ack(const FileAck& ack);

  // The program's exit: fails every send still waiting for its peer's acknowledgement, then
  // waits up to `limit_ms` for the sending threads to end (each writes its audit line and
  // finishes its record) and joins those that did. True when none is left running. Any thread
  // but a sending one.
  bool end_sends(int64_t limit_ms);

  TransferRecords& records() { return records_; }
  // Number of sends whose thread has not finished yet.
  size_t sends_in_progress() const;

 private:
  struct SendJob;
  struct SendThread {
    JoinHandle handle;
    std::shared_ptr<std::atomic<bool>> done;
  };

  Clock& clock() const { return clock_(); }
  void file_send_loop(SendJob& job);
  void forget_send(uint64_t file_id);
  void fail_waiting_sends();
  void reap_finished_threads();

  const std::function<Clock&()> clock_;
  TransferRecords records_;

  std::mutex id_mutex_;
  uint64_t next_transfer_id_ = 1;

  std::mutex link_mutex_;
  std::optional<TransportSender> link_;

  std::mutex pending_mutex_;
  std::map<uint64_t, std::shared_ptr<FileSendAck>> pending_;

  mutable std::mutex threads_mutex_;
  std::condition_variable sends_ended_;  // a sending thread set its done flag
  std::vector<SendThread> threads_;
};

}  // namespace jx
