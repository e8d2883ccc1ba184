#pragma once
// Fixtures for the transport tests: a transport with a raw far end, a raw frame reader for the
// far end, a recording tap between two ends, and a child test peer.

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/thread.h"
#include "crypto/seal.h"
#include "net/socket.h"
#include "net/transport.h"
#include "proto/frame.h"
#include "support/eventually.h"

namespace jx::testing {

// A transport on the dialled end of a fresh 127.0.0.1 pair, with the raw accepted end.
struct TransportPair {
  Transport transport;
  Socket raw;
};
TransportPair transport_pair(RouteTag tag = RouteTag::kLocal);

// A session key whose bytes count up from `first`.
Key32 patterned_key(uint8_t first);

// The send counter of the cipher installed on `sender`'s connection.
uint64_t send_counter(const TransportSender& sender);

// A connection whose far end has not read anything yet: the near end's send buffer is small, one
// plain frame of `large_size` bytes holds "jx-send" in its write, and `fill` sealed Clipboard
// frames with the texts "0", "1", ... wait in the outgoing queue behind it, sealed under a viewer
// cipher with `key` from counter 0 on.
struct StalledPair {
  Transport transport;
  Socket raw;
  size_t large_size = 0;
};
StalledPair stalled_pair(const Key32& key, size_t fill);

// Reads exactly one frame from a raw socket (the 5-byte header, then the body); empty on a
// read error, the end of the stream, or when nothing arrives within `timeout_ms`.
std::optional<Frame> read_raw_frame(int fd, int timeout_ms = 3000);

// Waits up to `timeout_ms` for one delivered message.
std::optional<Frame> next_message(Transport& transport, int timeout_ms = 3000);

// The lines of the start-up log under `local_app_data` (empty when none was written).
std::vector<std::string> startup_log_lines(const std::filesystem::path& local_app_data);

// Forwards one connection from a 127.0.0.1 listener to `target` and records the bytes of each
// direction, for checking what actually travelled.
class TapProxy {
 public:
  explicit TapProxy(const SocketAddress& target);
  ~TapProxy();
  uint16_t port() const { return port_; }
  Bytes client_to_server() const;
  Bytes server_to_client() const;

 private:
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  Bytes up_;
  Bytes down_;
  std::atomic<bool> stop_{false};
  JoinHandle thread_;
};

// Frames cut from a recorded byte stream.
std::vector<Frame> cut_frames(ByteView stream);

// The jx_test_peer program as a child process, with its standard output readable line by line.
// The child is killed (by its own process id) when the object goes away.
class TestPeer {
 public:
  // Runs `program` (the test peer unless told otherwise) with `args`.
  explicit TestPeer(const std::vector<std::string>& args, std::string program = JX_TEST_PEER_PATH);
  ~TestPeer();
  // The next output line, or empty when none comes within `timeout_ms` or the child ended.
  std::optional<std::string> read_line(int timeout_ms = 5000);
  // Reads lines until one starts with `prefix`; returns that line.
  std::optional<std::string> expect_line_with_prefix(const std::string& prefix, int timeout_ms = 5000);
  // Waits for the "port N" line.
  uint16_t port();
  // Waits up to `timeout_ms` for the child to exit; its exit status, or -1.
  int wait_exit(int timeout_ms = 5000);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string pending_;
  bool exited_ = false;
};

}  // namespace jx::testing
