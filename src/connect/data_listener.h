#pragma once
// The host's data-port listener: TCP listeners on "[::]" (IPv6 only) and "0.0.0.0" sharing one
// port, served by the thread "jx-listen". The thread accepts without blocking and watches every
// new connection in one polling pass: it holds each for at most 15 s until its first five bytes
// arrive and closes those whose bytes are no `Auth` frame header. A connection that showed its
// header must deliver the frame's body within 3 s, so a stalled body never reaches a handshake;
// only complete frames are handed over. At most 8 connections from one address and 64 in all
// are watched at once: beyond that, connections of sources that lately lost one to a bound or a
// time-out go first, then silent connections, then the oldest of the busiest addresses, so a
// flood from one address cannot push out another's, idle connections cannot push out one that
// is sending, and sources that keep the list full push out their own. A connection whose frame
// is complete waits in the list for its turn: the failure budget of its address and network
// (`DataListener::failures`, password_throttle.h) may hold it back, and the cleanest sources go
// first; it is handed over while the bounded channel of `DataListener` (net_task.h) has room,
// in blocking mode, and a full channel leaves it waiting rather than closing it. Passes come
// every kListenPassMs, and sooner while few connections wait: when a connection arrives or one
// sends its first bytes.

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/result.h"
#include "connect/net_task.h"

namespace jx {

inline constexpr uint16_t kDefaultDataPort = 21118;
// Room of the accepted-socket channel and of the thread's list of sockets under inspection or
// waiting for their turn.
inline constexpr size_t kAcceptedSocketQueue = 16;
inline constexpr size_t kMaxPendingSockets = 64;
inline constexpr size_t kMaxPendingPerSource = 8;
inline constexpr size_t kAcceptsPerPass = 256;
// A connection that received nothing for this long since it was accepted counts as silent: the
// first to go when too many connections wait.
inline constexpr int64_t kSilentGraceMs = 500;
// A source whose waiting connection was pushed out or timed out is remembered this long (at most
// kMaxStallingSources at once): its connections are pushed out before anyone else's.
inline constexpr int64_t kStallingMemoryMs = 60'000;
inline constexpr size_t kMaxStallingSources = 4096;
// A connection that has not sent a full frame header after this many whole seconds is closed.
inline constexpr int64_t kPendingHeaderSeconds = 15;
// A connection that showed its Auth header and has not delivered the body this long is closed.
inline constexpr int64_t kPendingBodyMs = 3'000;
// The listener waits for at most this much of an Auth body (real ones are far smaller).
inline constexpr size_t kAuthBodyWaitBytes = 4096;
inline constexpr int kListenPassMs = 20;

inline constexpr std::string_view kIpv6BindFailed = "[::]:{} 绑定失败：{}";
inline constexpr std::string_view kIpv4BindFailed = "0.0.0.0:{} 绑定失败：{}";
inline constexpr std::string_view kDataPortBindFailed = "数据端口 {} 绑定失败：{}（{}）";
// One family's port is taken while the other's is free: the port fails as a whole.
inline constexpr std::string_view kDataPortFamilyBindFailed = "数据端口 {} 绑定失败：{}";
// Picks of a free port tried before port 0 fails.
inline constexpr int kAnyPortTries = 16;
inline constexpr std::string_view kListenerNotNonBlocking = "无法将数据监听套接字设为非阻塞";
inline constexpr std::string_view kListenThreadFailed = "启动数据监听失败：{}";

// The IP address of the socket's peer as text; empty when it cannot be read.
std::string source_address(int fd);

// Whether five peeked bytes form the header of an `Auth` frame: kind 20 and a big-endian length
// from 2 to 16,777,216 inclusive.
bool is_auth_frame_header(ByteView header);

// Binds `port` (0: any free port, the same on both families) and starts "jx-listen". Fails when
// the port is taken on either family (a family this machine lacks is left out), no listener can
// be made non-blocking or the thread cannot start. The thread runs until `stop` of the result is set or its receiver is dropped; then the
// port is released within one pass (20 ms).
// Pending-connection ages are read from `clock`, which must outlive the thread. `handed_over`,
// when given, runs on "jx-listen" after each socket it put into the channel, so that the
// network poll can take it at once.
Result<DataListener> start_data_listener(uint16_t port, Clock& clock, std::function<void()> handed_over = {});

}  // namespace jx
