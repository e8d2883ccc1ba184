#pragma once
// The attacker's side of the attack tests: a host session on one end of a loopback connection
// with the real session tools, and the peer on the other end sending what an attacker would and
// reading everything the host sends back.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/thread.h"
#include "connect/net_task.h"
#include "host_test_support.h"
#include "net/transport.h"
#include "net/wire_message.h"
#include "proto/messages.h"
#include "session/file_transfer.h"
#include "session/host_session.h"
#include "session/session_tools_impl.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/loopback.h"
#include "support/require.h"
#include "support/test_env.h"

namespace jx::attack {

// The memory this process holds for its own use, in bytes: its resident memory (from
// /proc/self/statm), or under AddressSanitizer the bytes of its live heap blocks. The sanitizer
// keeps freed blocks in quarantine (256 MB by default) and pads every block with redzones, so
// there resident memory grows with the number of allocations made, not with what is kept.
size_t memory_in_use();
// What memory_in_use() measures, for the tests' reports.
const char* memory_in_use_kind();
// Descriptors this process has open.
size_t open_descriptors();
// Bytes of the start-up log (0 when there is none yet).
uint64_t startup_log_bytes();
// The machine's load averages as /proc/loadavg gives them ("1.02 0.85 0.60").
std::string load_average();
// A TCP connection from the loopback address `source` to `destination`:`port`; invalid when
// it cannot be made.
Socket dial_from(const std::string& source, const std::string& destination, uint16_t port);

// An injector that takes as long as a real one per action and does nothing.
class SlowInjector final : public InputInjector {
 public:
  ScreenBounds screen_bounds() override { return {0, 0, 1920, 1080}; }
  Status move_pointer(int32_t, int32_t) override { return pause(); }
  Status press_button(PointerButton, bool) override { return pause(); }
  Status turn_wheel(int32_t) override { return pause(); }
  Status press_key(uint16_t, bool) override { return pause(); }
  Status type_text(std::string_view) override { return pause(); }

 private:
  static Status pause();
};

// What the attacker has received from the host so far. Thread-safe.
class AttackerInbox {
 public:
  void take(Frame frame);
  uint64_t video_frames() const { return video_frames_.load(); }
  bool pong_seen(uint64_t value) const;
  std::vector<TerminalMsg> terminal() const;
  std::vector<FileAck> file_acks() const;
  // Tunnel messages, a refusal's text cut to its first 256 bytes.
  std::vector<TunnelMsg> tunnel() const;
  size_t tunnel_count() const;

 private:
  std::atomic<uint64_t> video_frames_{0};
  mutable std::mutex mutex_;
  std::set<uint64_t> pongs_;
  std::vector<TerminalMsg> terminal_;
  std::vector<FileAck> file_acks_;
  std::vector<TunnelMsg> tunnel_;
};

// A host session with the given rights under attack from the other end of its connection.
class HostUnderAttack {
 public:
  explicit HostUnderAttack(const HostPermissions& rights);
  ~HostUnderAttack();
  HostUnderAttack(const HostUnderAttack&) = delete;
  HostUnderAttack& operator=(const HostUnderAttack&) = delete;

  // The attacker's sending handle.
  const TransportSender& attacker() const { return link_.viewer.sender(); }
  AttackerInbox& inbox() { return *inbox_; }
  bool session_running() const { return !stop_->load(); }
  // Sends a ping behind whatever the attacker queued and waits up to `timeout_ms` for its pong.
  // The queue ahead of it drains as fast as the host's thread gets the CPU, so a loaded machine
  // gets the suite's generous wait.
  bool ping_answered(int timeout_ms = testing::kGenerousWaitMs);
  // Waits until `count` more pictures than now have arrived.
  bool pictures_keep_coming(uint64_t count, int timeout_ms = testing::kGenerousWaitMs);

 private:
  testing::ScopedLocalAppData app_data_;
  testing::TempDir downloads_;
  FileTransferHub hub_{machine_clock()};
  testing::LoopbackTransports link_ = testing::require(testing::sealed_loopback_transports(), "loopback transports");
  StopFlag stop_ = make_stop_flag();
  std::shared_ptr<HostTools> tools_;
  HostSession session_;
  std::shared_ptr<AttackerInbox> inbox_ = std::make_shared<AttackerInbox>();
  std::atomic<bool> reading_{true};
  JoinHandle reader_;
  uint64_t next_ping_ = 1;
};

// What a flood did to this process's memory.
struct FloodReport {
  size_t baseline = 0;      // memory in use before the flood
  size_t peak = 0;          // the most seen while it ran
  size_t after_warmup = 0;  // once a quarter of it had passed
  size_t at_end = 0;        // when it ended
  uint64_t messages = 0;    // messages the attacker managed to queue
  int pings = 0;            // pings sent during the flood
  int pings_answered = 0;   // of those, answered while the flood went on
};

// Sends `next(i)` for i = 0, 1, ... from a thread of its own for `duration_ms` (at most
// `max_messages`), while this thread samples the memory in use and sends a ping about once a
// second through `host`. The flood goes on past `duration_ms` until `min_pings` pings went out,
// so a loaded machine, on which each pong is slow, still has them all sent under the flood.
FloodReport flood(HostUnderAttack& host, int64_t duration_ms, uint64_t max_messages, int min_pings,
                  const std::function<WireMessage(uint64_t)>& next);

}  // namespace jx::attack
