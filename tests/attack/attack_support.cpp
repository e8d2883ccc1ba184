/*
 * Runs a host session and a hostile peer in one process and measures what the peer's traffic does
 * to that process. HostUnderAttack hands one end of a loopback link to the session and keeps the
 * other; a reader thread moves what arrives there into an AttackerInbox, which the test thread
 * polls for pongs, pictures and answers. flood() adds a sending thread while its caller samples
 * memory and pings. Since both ends share the process, memory and descriptor figures cover the two
 * together.
 */
#include "attack_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "net/send.h"

#if defined(__SANITIZE_ADDRESS__)
#define JX_ATTACK_HEAP_FROM_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define JX_ATTACK_HEAP_FROM_SANITIZER 1
#endif
#endif
#ifdef JX_ATTACK_HEAP_FROM_SANITIZER
#include <sanitizer/allocator_interface.h>
#endif

namespace jx::attack {

size_t memory_in_use() {
#ifdef JX_ATTACK_HEAP_FROM_SANITIZER
  // Bytes asked for by blocks not yet freed; a block in quarantine counts as freed.
  return __sanitizer_get_current_allocated_bytes();
#else
  std::ifstream statm("/proc/self/statm");
  size_t total_pages = 0, resident_pages = 0;
  statm >> total_pages >> resident_pages;
  // statm counts pages, not bytes: 2,560 resident pages of 4,096 bytes give 10,485,760.
  return resident_pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
#endif
}

const char* memory_in_use_kind() {
#ifdef JX_ATTACK_HEAP_FROM_SANITIZER
  return "live heap";
#else
  return "resident";
#endif
}

size_t open_descriptors() {
  // The count includes the descriptor the iterator itself holds on the directory; it is there in
  // each call, so it cancels out of a before-and-after difference.
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{}));
}

uint64_t startup_log_bytes() {
  std::error_code error;
  const uintmax_t size = std::filesystem::file_size(startup_log_dir() / "启动日志.txt", error);
  // On failure file_size returns the largest uintmax_t, which would wreck a before-and-after
  // difference, so a log that cannot be measured counts as 0.
  return error ? 0 : size;
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

Socket dial_from(const std::string& source, const std::string& destination, uint16_t port) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  ::inet_pton(AF_INET, destination.c_str(), &remote.sin_addr);
  // local.sin_port is still 0, so the kernel picks the port while bind fixes the source address.
  // bind must precede connect, which would otherwise choose the address itself.
  if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(socket.fd(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    return Socket();
  }
  return socket;
}

Status SlowInjector::pause() {
  std::this_thread::sleep_for(std::chrono::microseconds(200));
  return Ok{};
}

// Runs on the reader thread while tests call the getters. Bodies are parsed before the lock is
// taken, so a large one does not hold up a getter; one that fails to parse is dropped uncounted.
void AttackerInbox::take(Frame frame) {
  switch (frame.kind) {
    case MessageKind::kVideo:
      ++video_frames_;
      return;
    case MessageKind::kControl:
      if (Result<Control> control = parse_control(frame.body); control.ok()) {
        if (const auto* pong = std::get_if<Control::Pong>(&control->value)) {
          std::lock_guard lock(mutex_);
          pongs_.insert(pong->value);
        }
      }
      return;
    case MessageKind::kTerminal:
      if (Result<TerminalMsg> message = parse_terminal_msg(frame.body); message.ok()) {
        std::lock_guard lock(mutex_);
        terminal_.push_back(std::move(*message));
      }
      return;
    case MessageKind::kFileAck:
      if (Result<FileAck> ack = parse_file_ack(frame.body); ack.ok()) {
        std::lock_guard lock(mutex_);
        file_acks_.push_back(*ack);
      }
      return;
    case MessageKind::kTunnel:
      if (Result<TunnelMsg> message = parse_tunnel_msg(frame.body); message.ok()) {
        // Refusals echo the target as given; only its start is kept.
        if (auto* opened = std::get_if<TunnelMsg::Opened>(&message->value))
          opened->text.resize(std::min<size_t>(opened->text.size(), 256));
        std::lock_guard lock(mutex_);
        tunnel_.push_back(std::move(*message));
      }
      return;
    default:
      return;
  }
}

bool AttackerInbox::pong_seen(uint64_t value) const {
  std::lock_guard lock(mutex_);
  return pongs_.contains(value);
}

// Returns a copy made under the lock, so callers can walk it while take() goes on appending.
std::vector<TerminalMsg> AttackerInbox::terminal() const {
  std::lock_guard lock(mutex_);
  return terminal_;
}

std::vector<FileAck> AttackerInbox::file_acks() const {
  std::lock_guard lock(mutex_);
  return file_acks_;
}

size_t AttackerInbox::tunnel_count() const {
  std::lock_guard lock(mutex_);
  return tunnel_.size();
}

std::vector<TunnelMsg> AttackerInbox::tunnel() const {
  std::lock_guard lock(mutex_);
  return tunnel_;
}

HostUnderAttack::HostUnderAttack(const HostPermissions& rights) {
  tools_ = make_host_session_tools(stop_, hub_, machine_clock(), downloads_.path());
  HostEnvironment env;
  env.make_capturer = [] { return std::make_unique<TestPatternCapturer>(320, 240); };
  env.make_injector = [] { return std::make_unique<SlowInjector>(); };
  env.make_cursor_source = [] { return std::make_unique<NullCursorSource>(); };
  env.clipboard = std::make_shared<MemoryClipboard>();
  env.tools = tools_;
  session_ = spawn_host_session_threads(std::move(link_.host), kCodecJpegTiles, stop_, rights, env);
  reader_ = spawn_thread("attack-read", [this] {
              while (reading_.load()) {
                // The 50 ms limit lets the loop notice reading_ turning false on a quiet link; a
                // timeout brings neither a disconnect nor a frame and simply goes round again.
                Received<Frame> got = link_.viewer.inbound().recv_for(std::chrono::milliseconds(50));
                if (got.status == RecvStatus::kDisconnected) return;
                if (got.ok()) inbox_->take(std::move(*got.value));
              }
            }).value();
}

HostUnderAttack::~HostUnderAttack() {
  stop_->store(true);
  link_.viewer.close();
  reading_.store(false);
  // The reader works on this object's link_ and inbox_, so it must end before the members are
  // destroyed.
  reader_.join();
  testing::eventually([&] { return session_.running_threads->load() == 0; }, 10'000);
}

bool HostUnderAttack::ping_answered(int timeout_ms) {
  // A fresh value per ping keeps a late pong to an earlier, timed-out ping from passing as this
  // one's answer. next_ping_ is a plain integer, so call this from one thread at a time.
  const uint64_t value = next_ping_++;
  if (!send_message(attacker(), Control{Control::Ping{value}}).ok()) return false;
  return testing::eventually([&] { return inbox_->pong_seen(value); }, timeout_ms);
}

bool HostUnderAttack::pictures_keep_coming(uint64_t count, int timeout_ms) {
  const uint64_t from = inbox_->video_frames();
  return testing::eventually([&] { return inbox_->video_frames() >= from + count; }, timeout_ms);
}

FloodReport flood(HostUnderAttack& host, int64_t duration_ms, uint64_t max_messages, int min_pings,
                  const std::function<WireMessage(uint64_t)>& next) {
  FloodReport report;
  report.baseline = memory_in_use();
  report.peak = report.baseline;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> sent{0};
  JoinHandle attacker = spawn_thread("attack-flood", [&] {
                          for (uint64_t i = 0; i < max_messages && !done.load(); ++i) {
                            if (!send_message(host.attacker(), next(i)).ok()) break;
                            // Counts only queued messages: if the send for i = 5 fails, sent stays
                            // at 5.
                            sent.store(i + 1);
                          }
                          done.store(true);
                        }).value();
  const int64_t start = machine_clock().monotonic_ms();
  int64_t next_ping = start + 1000;
  // With duration_ms 8,000 and min_pings 10, the loop runs past 8 seconds until the tenth ping
  // went out. It ends sooner, even short of min_pings, once the sender sets done after
  // max_messages or a failed send.
  while (!done.load() && (machine_clock().monotonic_ms() - start < duration_ms || report.pings < min_pings)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const size_t now = memory_in_use();
    report.peak = std::max(report.peak, now);
    // 0 means not sampled yet, so only the first sample past the quarter mark is kept: for 8,000
    // ms, the first at 2,000 ms or later.
    if (report.after_warmup == 0 && machine_clock().monotonic_ms() - start >= duration_ms / 4)
      report.after_warmup = now;
    if (machine_clock().monotonic_ms() >= next_ping) {
      ++report.pings;
      if (host.ping_answered()) ++report.pings_answered;
      // Counted from the end of the wait, so a slow pong delays the next ping instead of letting
      // pings pile up.
      next_ping = machine_clock().monotonic_ms() + 1000;
    }
  }
  done.store(true);
  attacker.join();
  report.at_end = memory_in_use();
  report.peak = std::max(report.peak, report.at_end);
  // A flood that ended before its quarter mark has no such sample, so the final figure stands in.
  if (report.after_warmup == 0) report.after_warmup = report.at_end;
  report.messages = sent.load();
  return report;
}

}  // namespace jx::attack
