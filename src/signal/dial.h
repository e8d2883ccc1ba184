#pragma once
// Which signal nodes to use and how to reach the first one that answers: the profile's
// selection widened by the node directory, dialled in groups (three at a time when parallel),
// one short "jx-node-dial" thread per address and at most 16 of them in the whole process.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/repaint.h"
#include "base/result.h"
#include "base/thread.h"
#include "net/socket.h"
#include "proto/messages.h"
#include "proto/node_profile.h"
#include "signal/directory_hook.h"
#include "signal/link.h"

namespace jx {

inline constexpr std::string_view kNoSignalNode = "没有可用的信令节点";
inline constexpr std::string_view kDialLimitReached = "正在解析其他节点";
inline constexpr std::string_view kNodeUnreachable = "无法连接节点 {}";
inline constexpr std::string_view kNodeAlreadyLinked = "同一信令地址已上线";
inline constexpr size_t kMaxNodeDialThreads = 16;

// The "jx-node-dial" threads running for every dial walk that shares this count, at most
// kMaxNodeDialThreads. The program shares one (the runtime's); a walk without one counts alone.
// Thread-safe.
class NodeDialThreads {
 public:
  // Counts one more thread; false (nothing counted) when kMaxNodeDialThreads already run.
  bool try_add() {
    if (live_.fetch_add(1) < kMaxNodeDialThreads) return true;
    live_.fetch_sub(1);
    return false;
  }
  void remove() { live_.fetch_sub(1); }
  size_t live() const { return live_.load(); }

 private:
  std::atomic<size_t> live_{0};
};

// True when both name the same IP address and port (the same node, whatever name reached it).
bool same_socket_address(const SocketAddress& a, const SocketAddress& b);

// The selection widened by the directory's valid cached manifest (`unix_now`: seconds since
// 1970); without a directory a copy of the selection.
SignalSelection effective_signal_nodes(const SignalSelection& selection, const NodeDirectory* directory,
                                       int64_t unix_now);

// How a dial walk registers: plain (registration and standby) or searching for a device.
struct NodeDialOptions {
  std::optional<SocketAddress> skip_address;   // do not register on this node again (standby)
  std::vector<SocketAddress> linked_addresses;  // search: refuse any of these
  std::optional<std::string> peer_query;         // search: the device that must be online there
  bool probe_capable = false;
  Clock* clock = &machine_clock();  // times the walk and the registrations; the program sets its own
  std::shared_ptr<NodeDialThreads> dial_threads = std::make_shared<NodeDialThreads>();  // the program shares its own
};

// Dials the selection and registers on the first node that accepts; the last error otherwise.
// Groups of three addresses when the selection is parallel, else one; each group gets 4 s to
// connect. Blocks for the whole walk: run it on a background thread. A node whose socket
// address is `skip_address` or one of `linked_addresses` is closed with "同一信令地址已上线".
// With `peer_query` (a search) a socket whose peer address cannot be read is registered anyway.
Result<SignalConnection> connect_first_signal_node(const SignalSelection& selection, const Hello& hello,
                                                   std::shared_ptr<RepaintHandle> repaint, StopFlag cancel,
                                                   const NodeDialOptions& options);

}  // namespace jx
