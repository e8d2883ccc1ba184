#pragma once
// The host's data-port listener: TCP listeners on "[::]" (IPv6 only) and "0.0.0.0" sharing one
// port, served by the thread "jx-listen". The thread accepts without blocking, holds each new
// connection for at most 15 s until its first five bytes arrive, and hands over only those whose
// bytes form an `Auth` frame header; everything else is closed silently. Accepted sockets reach
// the network poll through the bounded channel of `DataListener` (net_task.h), in blocking mode.

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "connect/net_task.h"

namespace jx {

inline constexpr uint16_t kDefaultDataPort = 21118;
// Room of the accepted-socket channel and of the thread's list of sockets under inspection.
inline constexpr size_t kAcceptedSocketQueue = 16;
inline constexpr size_t kMaxPendingSockets = 64;
// A connection that has not sent a full frame header after this many whole seconds is closed.
inline constexpr int64_t kPendingHeaderSeconds = 15;
inline constexpr int kListenPassMs = 20;

inline constexpr std::string_view kIpv6BindFailed = "[::]:{} 绑定失败：{}";
inline constexpr std::string_view kDataPortBindFailed = "数据端口 {} 绑定失败：{}（{}）";
inline constexpr std::string_view kListenerNotNonBlocking = "无法将数据监听套接字设为非阻塞";
inline constexpr std::string_view kListenThreadFailed = "启动数据监听失败：{}";

// Whether five peeked bytes form the header of an `Auth` frame: kind 20 and a big-endian length
// from 2 to 16,777,216 inclusive.
bool is_auth_frame_header(ByteView header);

// Binds `port` (0: any free port, the same on both families) and starts "jx-listen". Fails only
// when neither family can be bound, no listener can be made non-blocking or the thread cannot
// start. The thread runs until `stop` of the result is set or its receiver is dropped; then the
// port is released within one pass (20 ms).
// Pending-connection ages are read from `default_clock()`.
Result<DataListener> start_data_listener(uint16_t port);

}  // namespace jx
