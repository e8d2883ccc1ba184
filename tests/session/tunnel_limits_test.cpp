// What a viewer can make the host's tunnels cost: threads and descriptors under open-and-close
// churn toward a target that never answers, memory queued toward targets that never read, and
// start-up log lines.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/log_limit.h"
#include "base/text.h"
#include "base/thread.h"
#include "net/socket.h"
#include "session/tunnel_host.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/test_env.h"
#include "tunnel_test_support.h"

namespace jx::tunnel_limits_test {
namespace {

using testing::eventually;
using testing::next_tunnel_message;

// Entries of a folder under /proc/self (threads, descriptors), without "." and "..".
size_t entries_of(const char* folder) {
  size_t count = 0;
  DIR* dir = ::opendir(folder);
  if (!dir) return 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}
size_t thread_count() { return entries_of("/proc/self/task"); }
size_t descriptor_count() { return entries_of("/proc/self/fd"); }

// A port on 127.0.0.1 that never completes a connection: its listener never accepts and its
// queue of finished handshakes is full, so the kernel drops further SYNs.
class BlackHole {
 public:
  BlackHole() {
    auto bound = TcpListener::bind(*SocketAddress::from_ip("127.0.0.1", 0), 0);
    EXPECT_TRUE(bound.ok());
    listener_ = std::make_unique<TcpListener>(std::move(bound).value());
    for (int i = 0; i < 16; ++i) {
      Result<Socket> filler = connect_tcp(listener_->local_address(), 500);
      if (!filler.ok()) {
        full_ = true;
        break;
      }
      fillers_.push_back(std::move(filler).value());
    }
  }
  uint16_t port() const { return listener_->local_address().port(); }
  bool full() const { return full_; }

 private:
  std::unique_ptr<TcpListener> listener_;
  std::vector<Socket> fillers_;
  bool full_ = false;
};

class TunnelLimitsTest : public ::testing::Test {
 protected:
  testing::ScopedLocalAppData app_data_;
  testing::LoopbackTransports link_ = testing::require(testing::sealed_loopback_transports(), "loopback transports");
  // Never moves unless a test moves it: no connect attempt ever times out on its own.
  FakeClock clock_;
  HostTunnels tunnels_{clock_};

  void handle(TunnelMsg::Value value) { tunnels_.handle_tunnel(TunnelMsg{std::move(value)}, link_.host.sender()); }
};

// Each cycle opens a tunnel to the black hole and closes it at once, as a viewer may do without
// end; with bytes sent in between the host still owes the target those bytes. Either way the
// threads and descriptors alive at once stay within the tunnel limit, and tunnels closed with
// nothing to deliver let go of their connection attempt at once.
TEST_F(TunnelLimitsTest, OpenAndCloseChurnKeepsThreadsAndDescriptorsWithinTheLimit) {
  BlackHole hole;
  ASSERT_TRUE(hole.full());
  for (const bool with_data : {false, true}) {
    SCOPED_TRACE(with_data ? "with data" : "without data");
    const size_t threads_before = thread_count();
    const size_t descriptors_before = descriptor_count();
    size_t peak_threads = threads_before;
    size_t peak_descriptors = descriptors_before;
    for (uint32_t id = 0; id < 3 * kMaxHostTunnels; ++id) {
      handle(TunnelMsg::Open{id, "127.0.0.1", hole.port()});
      if (with_data) handle(TunnelMsg::Data{id, Bytes{'x'}});
      handle(TunnelMsg::Close{id, "本机连接已关闭"});
      peak_threads = std::max(peak_threads, thread_count());
      peak_descriptors = std::max(peak_descriptors, descriptor_count());
    }
    // A tunnel thread holds a socket and a wake-up descriptor; a thread that has let go of its
    // tunnel may take a moment more to leave.
    EXPECT_LE(peak_threads - threads_before, kMaxHostTunnels + 8);
    EXPECT_LE(peak_descriptors - descriptors_before, 2 * kMaxHostTunnels + 8);
    if (!with_data) {
      // Nothing ends the connect attempts but the closes: the clock never moves.
      EXPECT_TRUE(eventually([&] { return thread_count() <= threads_before; }));
      EXPECT_TRUE(eventually([&] { return descriptor_count() <= descriptors_before; }));
    }
    tunnels_.close_all();
    EXPECT_TRUE(eventually([&] { return thread_count() <= threads_before; }));
    EXPECT_EQ(tunnels_.running_tunnels(), 0u);
  }
}

// A tunnel closed while it connects with bytes still to deliver keeps trying, and counts: the
// next open beyond the limit is refused.
TEST_F(TunnelLimitsTest, TunnelsClosedWhileTheyConnectCountUntilTheirThreadsAreGone) {
  BlackHole hole;
  ASSERT_TRUE(hole.full());
  for (uint32_t id = 0; id < kMaxHostTunnels; ++id) {
    handle(TunnelMsg::Open{id, "127.0.0.1", hole.port()});
    handle(TunnelMsg::Data{id, Bytes{'x'}});
    handle(TunnelMsg::Close{id, "本机连接已关闭"});
  }
  EXPECT_EQ(tunnels_.open_tunnels(), 0u);
  handle(TunnelMsg::Open{500, "127.0.0.1", hole.port()});
  std::optional<TunnelMsg> reply = next_tunnel_message(link_.viewer);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->value, (TunnelMsg::Value{TunnelMsg::Opened{500, false, std::string(kTooManyTunnels)}}));
  // The session's end ends them at once, although they left the table when the viewer closed
  // them (the system alone would give up on their connection attempts only after minutes).
  std::atomic<bool> ended{false};
  JoinHandle closer = spawn_thread("test-close-all", [&] {
                        tunnels_.close_all();
                        ended = true;
                      }).value();
  EXPECT_TRUE(eventually([&] { return ended.load(); }));
  closer.join();
  EXPECT_EQ(tunnels_.running_tunnels(), 0u);
}

// What the viewer sends toward targets that take none of it (connections that never complete,
// so that every byte waits on the host rather than in the system's buffers) piles up only to the
// session's budget; the tunnels that would pass it are ended and the viewer told.
TEST_F(TunnelLimitsTest, BytesQueuedTowardTargetsThatTakeNothingStayWithinTheSessionBudget) {
  BlackHole hole;
  ASSERT_TRUE(hole.full());
  constexpr uint32_t kTunnels = 8;
  constexpr size_t kChunk = 64 * 1024;
  // Each tunnel stays under its own limit; together they are well past the budget.
  constexpr size_t kPerTunnel = TunnelStream::kMaxPendingBytes - kChunk;
  static_assert(kTunnels * kPerTunnel > kMaxHostTunnelQueuedBytes + (8u << 20));
  for (uint32_t id = 0; id < kTunnels; ++id) handle(TunnelMsg::Open{id, "127.0.0.1", hole.port()});
  const Bytes chunk(kChunk, 0x5a);
  for (size_t sent = 0; sent < kPerTunnel; sent += kChunk) {
    for (uint32_t id = 0; id < kTunnels; ++id) {
      handle(TunnelMsg::Data{id, chunk});
      ASSERT_LE(tunnels_.queued_bytes(), kMaxHostTunnelQueuedBytes);
    }
  }
  std::set<uint32_t> closed;
  for (std::optional<TunnelMsg> m; closed.empty() && (m = next_tunnel_message(link_.viewer));) {
    if (const auto* close = std::get_if<TunnelMsg::Close>(&m->value)) {
      EXPECT_EQ(close->text, kUpstreamClosed);
      closed.insert(close->tunnel_id);
    }
  }
  EXPECT_FALSE(closed.empty());
  tunnels_.close_all();
  EXPECT_EQ(tunnels_.queued_bytes(), 0u);
}

// Opens come in far faster than one a second: one line is written, the rest are counted in the
// next line written a second later.
TEST_F(TunnelLimitsTest, OpenLogLinesAreLimitedToOneASecond) {
  uint16_t closed_port = 0;
  {
    auto listener = TcpListener::bind(*SocketAddress::from_ip("127.0.0.1", 0));
    ASSERT_TRUE(listener.ok());
    closed_port = listener->local_address().port();
  }
  for (uint32_t id = 1; id <= 20; ++id) handle(TunnelMsg::Open{id, "127.0.0.1", closed_port});
  clock_.advance_ms(kLimitedLogIntervalMs);
  handle(TunnelMsg::Open{21, "127.0.0.1", closed_port});
  EXPECT_TRUE(eventually([&] { return tunnels_.running_tunnels() == 0; }));
  std::ifstream in(startup_log_dir() / "启动日志.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::string port = std::to_string(closed_port);
  const std::vector<std::string> expected = {
      "handle_tunnel Open ch=1 127.0.0.1:" + port + " allow_lan=true",
      "handle_tunnel Open ch=21 127.0.0.1:" + port + " allow_lan=true" + format_text(kLogLinesHeldBack, {"19"}),
  };
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace jx::tunnel_limits_test
