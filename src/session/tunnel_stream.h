#pragma once
// One TCP connection relayed through a session (a forwarded local connection on the viewer, a
// target connection on the host, the local terminal program's connection).
//
// Exactly one thread, the connection's pump, touches the socket: it reads and reports what it
// read, and writes what others queued. Everybody else only queues bytes or asks for the end,
// and none of those calls waits on the network. A queue that would pass kMaxPendingBytes closes
// the connection instead of dropping bytes, and so does one that would pass the budget shared by
// the connections of one owner (a session): an upstream that never reads costs a bounded amount
// of memory however many connections there are.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/thread.h"
#include "net/socket.h"
#include "net/transport.h"
#include "proto/messages.h"

namespace jx {

// Largest read of a relayed connection and largest `Data` body sent for it.
inline constexpr size_t kTunnelReadBytes = 16384;

// Why a pump ended.
enum class TunnelEnd {
  kEndOfStream,   // the connection's other end closed (or a read failed)
  kSendFailed,    // the report callback refused (the session send failed or a stop was seen)
  kWriteFailed,   // writing queued bytes to the connection failed
  kOverflow,      // the queue would have passed its limit
  kClosedByPeer,  // the peer asked for the end and everything queued was written
  kAborted,       // closed here without writing the rest
};

// Bytes queued and not yet written, counted over all the connections that share it. Thread-safe.
class TunnelBudget {
 public:
  explicit TunnelBudget(size_t limit_bytes) : limit_bytes_(limit_bytes) {}
  // Counts `bytes` when they fit under the limit; false (nothing counted) otherwise.
  bool take(size_t bytes);
  void give_back(size_t bytes) { used_bytes_.fetch_sub(bytes); }
  size_t used_bytes() const { return used_bytes_.load(); }

 private:
  const size_t limit_bytes_;
  std::atomic<size_t> used_bytes_{0};
};

class TunnelStream {
 public:
  static constexpr size_t kMaxPendingBytes = 4u << 20;

  // Fails only when the wake-up descriptor cannot be made. Bytes queued count against `budget`
  // too when there is one.
  static Result<std::shared_ptr<TunnelStream>> create(std::shared_ptr<TunnelBudget> budget = nullptr);
  ~TunnelStream();
  TunnelStream(const TunnelStream&) = delete;
  TunnelStream& operator=(const TunnelStream&) = delete;

  // Hands over the connected socket; called once, before `pump`.
  void attach(Socket socket);

  // Queues bytes for the connection. Never waits. False when the stream is ending, or when the
  // bytes would pass kMaxPendingBytes or the shared budget: the stream then ends with kOverflow.
  bool enqueue(ByteView bytes);
  // The peer ended the connection: write everything queued, then end with kClosedByPeer.
  void close_after_flush();
  // Ends at once; queued bytes are discarded. Also interrupts `connect_interruptible`.
  void abort();
  bool aborted() const { return aborted_.load(); }
  // The queue would have passed its limit (or the shared budget): the stream is ending.
  bool overflowed() const;

  // Connects to `address` within `timeout_ms` on `clock`, returning early (kClosed) when `abort`
  // is called, when the queue overflows, or when `close_after_flush` is called with nothing
  // queued (there is nothing to deliver). The error text is the system's description; a time-out gives "connection timed out".
  Result<Socket> connect_interruptible(const SocketAddress& address, int timeout_ms, Clock& clock);

  // Body of the pump thread. `on_read` gets each piece read (1 to kTunnelReadBytes bytes) and
  // returns false to end. On return the socket is shut down and closed.
  TunnelEnd pump(const std::function<bool(ByteView)>& on_read);

  size_t pending_bytes() const;

 private:
  TunnelStream(int wake_fd, std::shared_ptr<TunnelBudget> budget) : wake_fd_(wake_fd), budget_(std::move(budget)) {}
  void wake() const;
  void drain_wake() const;
  // Drops the queue and gives its bytes back to the budget. Called under `mutex_`.
  void discard_pending();

  const int wake_fd_;
  const std::shared_ptr<TunnelBudget> budget_;
  std::atomic<bool> aborted_{false};
  mutable std::mutex mutex_;
  Socket socket_;  // written by `attach`, used by the pump only
  Bytes pending_;
  size_t pending_offset_ = 0;
  bool closing_ = false;  // close_after_flush was called
  bool overflow_ = false;
};

// A table of relayed connections by tunnel id, under its own lock. The lock is held for one
// insert, lookup, removal or clearing.
class TunnelTable {
 public:
  // Stores `stream` under `id`; a stream already there is aborted.
  void insert(uint32_t id, std::shared_ptr<TunnelStream> stream);
  std::shared_ptr<TunnelStream> find(uint32_t id) const;
  // Removes and returns the entry, or null.
  std::shared_ptr<TunnelStream> remove(uint32_t id);
  // Removes the entry only while it is still `stream` (a pump removing itself).
  void remove_if_same(uint32_t id, const TunnelStream* stream);
  std::vector<uint32_t> ids() const;
  std::vector<std::shared_ptr<TunnelStream>> take_all();
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<uint32_t, std::shared_ptr<TunnelStream>> entries_;
};

// Pump threads of one owner. Finished threads are joined as new ones start; `join_all` waits
// for the rest. Not thread-safe: one owning thread starts them.
class PumpThreads {
 public:
  // Fails with the system's text when the thread cannot be started (`body` never runs then).
  Status start(std::string name, std::function<void()> body);
  void join_all();
  ~PumpThreads() { join_all(); }
  // Threads whose body has not yet returned and been destroyed (with everything it held: the
  // connection, its descriptors). Any thread.
  size_t running() const { return running_->load(); }

 private:
  struct Entry {
    JoinHandle handle;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::vector<Entry> threads_;
  std::shared_ptr<std::atomic<size_t>> running_ = std::make_shared<std::atomic<size_t>>(0);
};

// Sends one tunnel message (kind 31) or terminal message (kind 30) on the session.
Status send_tunnel_message(const TransportSender& sender, TunnelMsg::Value value);
Status send_terminal_message(const TransportSender& sender, TerminalMsg::Value value);

// The system's text for an errno value.
std::string system_error_text(int error);

}  // namespace jx
