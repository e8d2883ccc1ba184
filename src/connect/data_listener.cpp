#include "connect/data_listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/text.h"
#include "base/thread.h"
#include "proto/frame.h"

namespace jx {
namespace {

constexpr uint32_t kMinAuthFrameLength = 2;

bool set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, wanted) == 0;
}

struct PendingSocket {
  Socket socket;
  int64_t accepted_at_ms = 0;
};

enum class PeekVerdict { kWait, kPass, kDrop };

PeekVerdict peek_header(int fd) {
  uint8_t header[kFrameHeaderSize];
  const ssize_t got = ::recv(fd, header, sizeof header, MSG_PEEK | MSG_DONTWAIT);
  if (got < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? PeekVerdict::kWait : PeekVerdict::kDrop;
  if (got == 0) return PeekVerdict::kDrop;
  if (static_cast<size_t>(got) < sizeof header) return PeekVerdict::kWait;
  return is_auth_frame_header(ByteView(header, sizeof header)) ? PeekVerdict::kPass : PeekVerdict::kDrop;
}

// Body of "jx-listen". Owns the listeners and every socket under inspection; closes all of them
// when it ends.
void listen_loop(std::vector<TcpListener> listeners, StopFlag stop, Sender<Socket> out) {
  std::vector<PendingSocket> pending;
  Clock& clock = default_clock();
  // Ends on the stop flag or once the receiver is gone, so dropping the `DataListener` releases
  // the port even when no connection arrives.
  while (!stop->load() && !out.is_closed()) {
    for (const TcpListener& listener : listeners) {
      while (pending.size() < kMaxPendingSockets) {
        Socket accepted(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!accepted.valid()) break;
        pending.push_back({std::move(accepted), clock.monotonic_ms()});
      }
    }
    const int64_t now_ms = clock.monotonic_ms();
    for (size_t i = 0; i < pending.size();) {
      PendingSocket& entry = pending[i];
      PeekVerdict verdict = peek_header(entry.socket.fd());
      if (verdict == PeekVerdict::kWait && (now_ms - entry.accepted_at_ms) / 1000 >= kPendingHeaderSeconds) {
        verdict = PeekVerdict::kDrop;
      }
      if (verdict == PeekVerdict::kWait) {
        ++i;
        continue;
      }
      Socket socket = std::move(entry.socket);
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
      if (verdict == PeekVerdict::kDrop || !set_blocking(socket.fd(), true)) continue;
      // A full channel closes the socket (it is dropped here); a gone receiver ends the thread.
      if (out.try_send(std::move(socket)) == SendStatus::kClosed) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kListenPassMs));
  }
}

}  // namespace

bool is_auth_frame_header(ByteView header) {
  if (header.size() < kFrameHeaderSize) return false;
  const uint32_t length = get_u32_be(header.data());
  return header[4] == static_cast<uint8_t>(MessageKind::kAuth) && length >= kMinAuthFrameLength &&
         length <= kMaxFrameLength;
}

Result<DataListener> start_data_listener(uint16_t port) {
  std::vector<TcpListener> listeners;
  std::string ipv6_error;
  uint16_t bound_port = port;

  auto v6 = TcpListener::bind(*SocketAddress::from_ip("::", port));
  if (v6.ok()) {
    bound_port = v6->local_address().port();
    listeners.push_back(std::move(v6).value());
  } else {
    ipv6_error = format_text(kIpv6BindFailed, {std::to_string(port), v6.error().text});
  }

  auto v4 = TcpListener::bind(*SocketAddress::from_ip("0.0.0.0", bound_port));
  if (v4.ok()) {
    if (listeners.empty()) bound_port = v4->local_address().port();
    listeners.push_back(std::move(v4).value());
  } else if (listeners.empty()) {
    return Error(format_text(kDataPortBindFailed, {std::to_string(port), v4.error().text, ipv6_error}),
                 ErrorKind::kIo);
  }

  std::erase_if(listeners, [](const TcpListener& listener) { return !set_blocking(listener.fd(), false); });
  if (listeners.empty()) return Error(kListenerNotNonBlocking, ErrorKind::kIo);

  auto channel = make_channel<Socket>(kAcceptedSocketQueue);
  Sender<Socket> sender = std::move(channel.first);
  Receiver<Socket> receiver = std::move(channel.second);
  StopFlag stop = make_stop_flag();
  auto owned = std::make_shared<std::vector<TcpListener>>(std::move(listeners));
  Result<bool> started = spawn_background("jx-listen", [owned, stop, sender]() mutable {
    listen_loop(std::move(*owned), stop, std::move(sender));
  });
  if (!started.ok()) {
    return Error(format_text(kListenThreadFailed, {started.error().text}), ErrorKind::kIo);
  }
  // The overlay-address cache refresh that belongs here is started by the Tailscale service once
  // it exists; nothing else in the listener depends on it.
  DataListener listener;
  listener.sockets = std::move(receiver);
  listener.stop = std::move(stop);
  listener.port = bound_port;
  return listener;
}

}  // namespace jx
