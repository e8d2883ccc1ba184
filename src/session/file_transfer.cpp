/*
 * Sends files to the peer in chunks, paced by the peer's acknowledgements, and keeps a record of
 * each transfer. A send starts on the caller's thread, which copies the link, opens the file,
 * registers a record and an acknowledgement entry, sends the offer and starts a thread for the
 * data. That thread waits on its entry, which the handler for incoming acknowledgements updates,
 * and writes its progress to the records. Where both locks are needed, the pending map's is taken
 * before an entry's own. The threads use the hub, so its destructor fails their waits and then
 * joins them.
 */
#include "session/file_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "net/send.h"

namespace jx {
namespace {

// The longest real-time slice of one acknowledgement wait, so that a test clock moved forward
// ends the wait promptly.
constexpr int64_t kAckWaitSliceMs = 50;

// Copies the text at once, because a later strerror call may overwrite the buffer it points to.
std::string os_error_text(int error) { return std::strerror(error); }

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD: file names on this system are
// bytes, names on the wire are UTF-8.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  while (auto fault = validate_utf8(bytes)) {
    out.append(bytes.substr(0, fault->valid_up_to));
    append_utf8(out, U'\uFFFD');
    // Skips the valid part and the fault. For "a", 0xFF, "b" it drops two bytes after writing "a"
    // and U+FFFD, and leaves "b" for the next round. A sequence cut off at the end has no error
    // length, so the rest is dropped and one U+FFFD stands for it.
    bytes.remove_prefix(std::min(bytes.size(), fault->valid_up_to + fault->error_len.value_or(bytes.size())));
  }
  out.append(bytes);
  return out;
}

// Reads exactly `out.size()` bytes at `offset`; an early end of file is an error.
Status read_exact_at(int fd, uint64_t offset, std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // pread may return fewer bytes than asked, so the loop continues behind what it has. It takes
    // an explicit offset and leaves the descriptor's own position alone.
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(os_error_text(errno), ErrorKind::kIo);
    }
    // Reached when the file has become shorter than the size taken at the start of the send.
    if (n == 0) return Error("文件提前结束", ErrorKind::kIo);
    done += static_cast<size_t>(n);
  }
  return Ok{};
}

// Bytes of a FileChunk body before its data: the ID, the offset and the data's count.
constexpr size_t kChunkPrefixBytes = 24;

void put_u64_le(uint8_t* out, uint64_t v) {
  // Shifting gives little-endian bytes on every machine: 0x0102 is written as 02 01 and six zeros.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// Writes only the prefix; the caller fills the data part before using the returned view. The
// buffer grows but never shrinks, so for a short last chunk the view's length, not the buffer's,
// marks the end. Resizing the buffer afterwards would invalidate the view.
ByteView encode_file_chunk_in_place(Bytes& body, uint64_t file_id, uint64_t offset, size_t length) {
  if (body.size() < kChunkPrefixBytes + length) body.resize(kChunkPrefixBytes + length);
  put_u64_le(body.data(), file_id);
  put_u64_le(body.data() + 8, offset);
  put_u64_le(body.data() + 16, length);
  return ByteView(body.data(), kChunkPrefixBytes + length);
}

std::span<uint8_t> file_chunk_data(Bytes& body, size_t length) {
  // Does not resize, so the chunk must first have been encoded into this buffer with at least this
  // length.
  return std::span<uint8_t>(body.data() + kChunkPrefixBytes, length);
}

// ---------------------------------------------------------------------------------------------
// Transfer records

void TransferRecords::upsert(const TransferRecord& record) {
  std::lock_guard lock(mutex_);
  // ID and direction form the key together, so a sent and a received file with the same ID keep
  // separate records. A replaced record moves to the end.
  std::erase_if(records_, [&](const TransferRecord& r) {
    return r.file_id == record.file_id && r.direction == record.direction;
  });
  records_.push_back(record);
}

void TransferRecords::update(uint64_t file_id, TransferDirection direction, uint64_t bytes_done, bool finished,
                             bool failed) {
  std::lock_guard lock(mutex_);
  // An unknown transfer is ignored; progress never creates a record.
  for (TransferRecord& r : records_) {
    if (r.file_id == file_id && r.direction == direction) {
      r.bytes_done = bytes_done;
      r.finished = finished;
      r.failed = failed;
      return;
    }
  }
}

bool TransferRecords::running() const {
  std::lock_guard lock(mutex_);
  return std::any_of(records_.begin(), records_.end(), [](const TransferRecord& r) { return !r.finished && !r.failed; });
}

std::vector<TransferRecord> TransferRecords::snapshot() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can walk the list without the lock while sends keep updating it.
  return records_;
}

std::optional<TransferRecord> TransferRecords::find(uint64_t file_id, TransferDirection direction) const {
  std::lock_guard lock(mutex_);
  for (const TransferRecord& r : records_) {
    if (r.file_id == file_id && r.direction == direction) return r;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Acknowledgement waits

bool wait_file_ack(FileSendAck& ack, uint64_t target, int64_t timeout_ms, Clock& clock) {
  // The result is tested before the time, so an acknowledgement already stored counts even when
  // the limit has passed. A failure wins over any offset reached. Target 0 asks only for a first
  // positive answer.
  std::unique_lock lock(ack.mutex);
  const int64_t start = clock.monotonic_ms();
  for (;;) {
    if (ack.state == FileSendAck::State::kFailed) return false;
    if (ack.state == FileSendAck::State::kAcknowledged && ack.offset >= target) return true;
    const int64_t waited = clock.monotonic_ms() - start;
    if (waited >= timeout_ms) return false;
    const int64_t slice = std::min(timeout_ms - waited, kAckWaitSliceMs);
    // The wait releases the entry's mutex so that the acknowledgement can be stored. Early
    // wake-ups do no harm, as the loop tests everything again; `clock`, not the number of slices,
    // decides the timeout.
    ack.changed.wait_for(lock, std::chrono::milliseconds(slice));
  }
}

// ---------------------------------------------------------------------------------------------
// Sending

// One send as its thread sees it. The descriptor is closed when the job goes.
struct FileTransferHub::SendJob {
  int fd = -1;
  uint64_t file_id = 0;
  std::string name;
  uint64_t size = 0;
  TransportSender connection;
  std::shared_ptr<FileSendAck> ack;

  SendJob() = default;
  // A copy would own the same descriptor and close it a second time.
  SendJob(const SendJob&) = delete;
  SendJob& operator=(const SendJob&) = delete;
  ~SendJob() {
    if (fd >= 0) ::close(fd);
  }
};

void FileTransferHub::fail_waiting_sends() {
  std::lock_guard lock(pending_mutex_);
  for (auto& [id, ack] : pending_) {
    std::lock_guard entry(ack->mutex);
    // Failure is final for an entry: later acknowledgements do not lift it. Sends started
    // afterwards get entries of their own and are not affected.
    ack->state = FileSendAck::State::kFailed;
    ack->changed.notify_all();
  }
}

FileTransferHub::~FileTransferHub() {
  fail_waiting_sends();
  std::vector<SendThread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    // The list is taken out under the lock and joined without it: a finishing thread needs the
    // same mutex to set its flag, so joining while holding it would deadlock.
    threads.swap(threads_);
  }
  threads.clear();  // joins
}

void FileTransferHub::set_link(const TransportSender& link) {
  std::lock_guard lock(link_mutex_);
  link_ = link;
}

void FileTransferHub::clear_link() {
  std::lock_guard lock(link_mutex_);
  link_.reset();
}

bool FileTransferHub::has_link() {
  std::lock_guard lock(link_mutex_);
  return link_.has_value();
}

bool FileTransferHub::end_sends(int64_t limit_ms) {
  fail_waiting_sends();
  bool ended = false;
  {
    std::unique_lock lock(threads_mutex_);
    // The limit runs in real time, and a negative one counts as 0. With no threads listed the
    // condition holds at once. Threads still running at the limit stay in the list.
    ended = sends_ended_.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(limit_ms, 0)), [this] {
      return std::all_of(threads_.begin(), threads_.end(), [](const SendThread& t) { return t.done->load(); });
    });
  }
  reap_finished_threads();
  return ended;
}

size_t FileTransferHub::sends_in_progress() const {
  std::lock_guard lock(threads_mutex_);
  return static_cast<size_t>(
      std::count_if(threads_.begin(), threads_.end(), [](const SendThread& t) { return !t.done->load(); }));
}

void FileTransferHub::reap_finished_threads() {
  std::vector<SendThread> finished;
  {
    std::lock_guard lock(threads_mutex_);
    // Running threads move to the front in their old order; those from `split` on are done and are
    // joined after the lock is released.
    auto split =
        std::stable_partition(threads_.begin(), threads_.end(), [](const SendThread& t) { return !t.done->load(); });
    std::move(split, threads_.end(), std::back_inserter(finished));
    threads_.erase(split, threads_.end());
  }
  finished.clear();  // joins threads that have already ended
}

void FileTransferHub::forget_send(uint64_t file_id) {
  std::lock_guard lock(pending_mutex_);
  pending_.erase(file_id);
}

SendFileOutcome FileTransferHub::send_file(const std::filesystem::path& path) {
  reap_finished_threads();
  // Only the name shown and sent is converted; the file is opened by its original path, which may
  // hold bytes that are not UTF-8.
  const std::string name = lossy_utf8(path.filename().string());
  auto fail = [](std::string_view reason) {
    return SendFileOutcome{false, 0, format_text(kSendFailedToast, {reason})};
  };

  std::optional<TransportSender> connection;
  {
    std::lock_guard lock(link_mutex_);
    // Works on a copy, so replacing or clearing the link later does not redirect a send that has
    // begun.
    connection = link_;
  }
  if (!connection) return fail(kNoSessionForFile);

  uint64_t file_id = 0;
  {
    std::lock_guard lock(id_mutex_);
    file_id = next_transfer_id_++;
  }

  auto job = std::make_unique<SendJob>();
  // The job owns the descriptor from here on, so the early returns below close it.
  job->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (job->fd < 0) return fail(os_error_text(errno));
  struct stat info {};
  // Asks the open descriptor, not the path, so the size belongs to the file that will be read even
  // if the path is replaced meanwhile.
  if (::fstat(job->fd, &info) != 0) return fail(os_error_text(errno));
  if (S_ISDIR(info.st_mode)) return fail(kOnlySingleFile);
  const uint64_t size = static_cast<uint64_t>(info.st_size);

  records_.upsert(TransferRecord{name, file_id, 0, size, false, TransferDirection::kSend, false});
  append_audit_log("发送文件", format_text("{} ({} 字节)", {name, std::to_string(size)}));

  auto ack = std::make_shared<FileSendAck>();
  {
    std::lock_guard lock(pending_mutex_);
    // Registered before the offer goes out: the answer may arrive before the send call returns,
    // and an acknowledgement without an entry is dropped.
    pending_[file_id] = ack;
  }
  auto undo = [&](std::string_view reason) {
    forget_send(file_id);
    // The record stays, marked finished and failed, so it no longer counts as running.
    records_.update(file_id, TransferDirection::kSend, 0, true, true);
    return fail(reason);
  };

  if (Status sent = send_message(*connection, FileOffer{file_id, name, size}); !sent.ok()) {
    return undo(sent.error().text);
  }

  job->file_id = file_id;
  job->name = name;
  job->size = size;
  job->connection = *connection;
  job->ack = ack;

  auto done = std::make_shared<std::atomic<bool>>(false);
  Result<JoinHandle> handle =
      spawn_thread("jx-file-send", [this, done, owned = std::shared_ptr<SendJob>(std::move(job))] {
        file_send_loop(*owned);
        {
          // The flag changes under the mutex that `end_sends` waits with. Otherwise the change and
          // its notification could fall between that function's test and its sleep, and the
          // wake-up would be lost.
          std::lock_guard lock(threads_mutex_);
          done->store(true);
        }
        sends_ended_.notify_all();
      });
  if (!handle.ok()) return undo(handle.error().text);
  {
    std::lock_guard lock(threads_mutex_);
    // A short send may already be over here; its shared flag is then set, and the next reaping
    // joins it.
    threads_.push_back(SendThread{std::move(handle).value(), done});
  }
  return SendFileOutcome{true, file_id, format_text(kSendStartedToast, {name})};
}

void FileTransferHub::file_send_loop(SendJob& job) {
  // One chunk body, reused: the file's bytes are read straight into its data part and sealed
  // from there into the frame.
  Bytes body;
  uint64_t sent = 0;
  bool failed = true;

  // Target 0 waits for the peer to accept the offer before any data is sent.
  if (wait_file_ack(*job.ack, 0, kFirstAckWaitMs, clock())) {
    for (;;) {
      const uint64_t remaining = job.size - sent;
      if (remaining == 0) {
        // An empty file comes here directly, and its target of 0 is already met by the first
        // acknowledgement.
        failed = !wait_file_ack(*job.ack, job.size, kFinalAckWaitMs, clock());
        break;
      }
      const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, kFileChunkBytes));
      const ByteView chunk = encode_file_chunk_in_place(body, job.file_id, sent, n);
      // Fills the data part behind the prefix just written; `chunk` views the same buffer, so it
      // includes these bytes.
      if (!read_exact_at(job.fd, sent, file_chunk_data(body, n)).ok()) break;
      if (!send_payload(job.connection, static_cast<uint8_t>(MessageKind::kFileChunk), chunk).ok()) break;
      sent += n;
      records_.update(job.file_id, TransferDirection::kSend, sent, false, false);
      // Keeps at most one window unacknowledged before the next chunk. With a window of four
      // chunks, the wait after the sixth needs the first two acknowledged. Until the window is
      // full the target is 0, which also keeps the unsigned subtraction from wrapping.
      const uint64_t target = sent >= kFileAckWindowBytes ? sent - kFileAckWindowBytes : 0;
      if (!wait_file_ack(*job.ack, target, kWindowAckWaitMs, clock())) break;
    }
  }

  ::close(job.fd);
  // Keeps the destructor from closing the number again, which may belong to another file by then.
  job.fd = -1;
  forget_send(job.file_id);
  // The audit line is written before the record shows the send as finished, so whoever sees
  // the finished record also finds the line.
  append_audit_log(failed ? "文件发送失败" : "文件发送完成",
                   format_text("{} ({}/{} 字节)", {job.name, std::to_string(sent), std::to_string(job.size)}));
  // `sent` counts bytes handed to the connection, so a send whose last acknowledgement never came
  // shows its full size and is still marked failed.
  records_.update(job.file_id, TransferDirection::kSend, sent, true, failed);
}

void FileTransferHub::on_file_ack(const FileAck& message) {
  // Held to the end, because removing an entry needs this lock too and `ack` refers into the map's
  // entry.
  std::lock_guard lock(pending_mutex_);
  auto found = pending_.find(message.file_id);
  if (found == pending_.end()) return;
  FileSendAck& ack = *found->second;
  std::lock_guard entry(ack.mutex);
  if (ack.state != FileSendAck::State::kFailed) {
    if (!message.ok) {
      ack.state = FileSendAck::State::kFailed;
    } else if (ack.state == FileSendAck::State::kAcknowledged) {
      // A smaller count arriving late does not move the offset back: 300 after 500 leaves 500.
      ack.offset = std::max(ack.offset, message.received);
    } else {
      ack.state = FileSendAck::State::kAcknowledged;
      ack.offset = message.received;
    }
  }
  ack.changed.notify_all();
}

}  // namespace jx
