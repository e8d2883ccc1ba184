#include "net/transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/uio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/clock.h"
#include "base/log.h"
#include "base/thread.h"
#include "net/transport_access.h"
#include "net/transport_reader.h"

namespace jx {
namespace detail {

struct SocketHolder {
  explicit SocketHolder(Socket s) : socket(std::move(s)) {}
  Socket socket;
};

void ConnectionState::close() { closed.store(true); }

void ConnectionState::shutdown_now() {
  closed.store(true);
  if (auto holder = socket.lock()) shutdown_socket(holder->socket.fd());
}

UserLink::~UserLink() {
  int64_t deadline = state->clock->monotonic_ms() + kDrainTimeoutMs;
  if (deadline == 0) deadline = 1;
  state->drain_deadline_ms.store(deadline);
}

Bytes ConnectionState::take_spare_frame() {
  std::lock_guard lock(spare_mutex);
  if (spare_frames.empty()) return {};
  Bytes frame = std::move(spare_frames.back());
  spare_frames.pop_back();
  spare_bytes -= frame.capacity();
  return frame;
}

void ConnectionState::recycle_frame(Bytes&& frame) {
  constexpr size_t kMinSpare = 16 * 1024;
  constexpr size_t kMaxSpare = 256 * 1024;
  // Enough for a bulk sender's whole window of 64 KiB frames (a file transfer keeps 2 MiB in
  // flight), so that it seals into written buffers rather than fresh cleared ones.
  constexpr size_t kMaxSpareBytes = 2 * 1024 * 1024 + 64 * 1024;
  if (frame.capacity() < kMinSpare || frame.capacity() > kMaxSpare) return;
  std::lock_guard lock(spare_mutex);
  if (spare_bytes + frame.capacity() > kMaxSpareBytes) return;
  spare_bytes += frame.capacity();
  spare_frames.push_back(std::move(frame));
}

}  // namespace detail

namespace {

using detail::ConnectionState;
using detail::SocketHolder;

bool is_stream_frame(const Bytes& frame) {
  return frame.size() > 4 && frame[4] == static_cast<uint8_t>(MessageKind::kSunshineStream);
}

// Logs the first few failed opens of one connection and counts the rest, so that a flood of
// forged frames cannot flood the start-up log. Owned by "jx-recv".
class DecryptFailureLog {
 public:
  void report(std::string_view reason) {
    if (logged_ < kDecryptLogLinesPerConnection) {
      ++logged_;
      log_line(std::string(kDecryptFailedPrefix) + std::string(reason));
    } else {
      ++suppressed_;
    }
  }
  ~DecryptFailureLog() {
    if (suppressed_ > 0) {
      log_line(std::string(kDecryptFailedPrefix) + "另有 " + std::to_string(suppressed_) + " 帧无法解密，已丢弃");
    }
  }

 private:
  int logged_ = 0;
  uint64_t suppressed_ = 0;
};

enum class WriteMode {
  kUntilClosed,  // wait for room in slices until the batch is written or `closed` is set
  kNoWait,       // write what the socket takes now; give up on the first would-block
};

// Writes all of `bytes` without ever blocking longer than one poll slice, so that setting
// `closed` or passing the drain deadline frees a write stalled on a peer that stopped reading.
bool write_batch(int fd, ByteView bytes, const ConnectionState& state, WriteMode mode) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (mode == WriteMode::kNoWait || state.closed.load()) return false;
    const int64_t deadline = state.drain_deadline_ms.load();
    if (deadline != 0 && state.clock->monotonic_ms() >= deadline) return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, kTransportPollMs);
  }
  return true;
}

void account_batch(ConnectionState& state, SendBatch& batch) {
  state.queued_frames.fetch_sub(batch.frames);
  state.stream_frames.fetch_sub(batch.stream_frames);
  state.sent_bytes.fetch_add(batch.bytes.size());
  state.recycle_frame(std::move(batch.bytes));
}

void send_loop(std::shared_ptr<SocketHolder> holder, Receiver<Bytes> queue, std::shared_ptr<ConnectionState> state) {
  const int fd = holder->socket.fd();
  bool failed = false;
  while (!state->closed.load()) {
    auto next = queue.recv_for(std::chrono::milliseconds(kTransportPollMs));
    if (next.status == RecvStatus::kTimeout || next.status == RecvStatus::kEmpty) continue;
    if (!next.ok()) break;  // every handle is gone and the queue is flushed
    SendBatch batch = collect_send_batch(std::move(*next.value), queue);
    if (!write_batch(fd, batch.bytes, *state, WriteMode::kUntilClosed)) {
      failed = true;
      break;
    }
    account_batch(*state, batch);
  }
  // A user ended the connection: what it queued before (a Bye, say) goes out as far as the
  // socket takes it without waiting; the rest is discarded.
  while (!failed) {
    auto next = queue.try_recv();
    if (!next.ok()) break;
    SendBatch batch = collect_send_batch(std::move(*next.value), queue);
    if (!write_batch(fd, batch.bytes, *state, WriteMode::kNoWait)) break;
    account_batch(*state, batch);
  }
  state->closed.store(true);
  shutdown_socket(fd);
  // Dropping `queue` here fails every waiting sender.
}

// Hands one frame to the inbound channel, waiting in slices while it is full (in entries or in
// bytes). False when the receive thread must stop: the receiver is gone, or `closed` was set
// while waiting.
bool deliver(Sender<Frame>& inbound, Frame& frame, const ConnectionState& state) {
  auto never_merge = [](Frame&, Frame&) { return false; };
  for (;;) {
    // The frame is moved into the channel only when it is taken, so a full channel costs no copy.
    switch (inbound.send_for_merging(frame, std::chrono::milliseconds(kTransportPollMs), never_merge)) {
      case SendStatus::kOk:
        return true;
      case SendStatus::kClosed:
        return false;
      case SendStatus::kFull:
        if (state.closed.load()) return false;
        break;
    }
  }
}

// Opens a sealed frame in place. False when the frame is to be dropped (after a log line for a
// failed open); sets `fatal` when the connection must end.
bool open_incoming(IncomingFrame& incoming, ConnectionState& state, DecryptFailureLog& decrypt_log, bool& fatal) {
  const OpenStatus opened = incoming.split
                                ? open_split_sealed_body(state.cipher, incoming.counter, incoming.frame.body)
                                : open_sealed_body(state.cipher, incoming.frame.body);
  if (opened == OpenStatus::kOpened) return true;
  if (opened == OpenStatus::kExhausted) fatal = true;
  if (opened != OpenStatus::kNoCipher && opened != OpenStatus::kExhausted) {
    decrypt_log.report(open_failure_reason(opened));
  }
  return false;
}

void recv_loop(std::shared_ptr<SocketHolder> holder, Sender<Frame> inbound, std::shared_ptr<ConnectionState> state) {
  const int fd = holder->socket.fd();
  set_receive_timeout(fd, kTransportPollMs);
  if (state->closed.load()) return;
  FrameReader reader;
  DecryptFailureLog decrypt_log;
  for (;;) {
    iovec targets[2];
    const int count = reader.read_targets(targets);
    const ssize_t n = ::readv(fd, targets, count);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (state->closed.load()) return;
      continue;
    }
    if (n <= 0) {
      state->closed.store(true);
      return;
    }
    state->received_bytes.fetch_add(static_cast<uint64_t>(n));
    reader.commit(static_cast<size_t>(n));
    IncomingFrame incoming;
    for (;;) {
      const FrameReader::Step step = reader.next(incoming);
      if (step == FrameReader::Step::kNeedMore) break;
      if (step == FrameReader::Step::kClose) {
        state->closed.store(true);
        return;
      }
      if (is_sealed_kind(incoming.frame.kind)) {
        bool fatal = false;
        const bool opened = open_incoming(incoming, *state, decrypt_log, fatal);
        if (fatal) {
          state->closed.store(true);
          return;
        }
        if (!opened) continue;
      }
      if (!deliver(inbound, incoming.frame, *state)) return;
    }
    if (state->closed.load()) return;
  }
}

}  // namespace

std::string_view route_tag_label(RouteTag tag) {
  switch (tag) {
    case RouteTag::kLocal:
      return "局域网";
    case RouteTag::kPublic:
      return "P2P";
    case RouteTag::kTailscale:
      return "Tailscale";
    case RouteTag::kRelay:
      return "中继";
    case RouteTag::kSignal:
      return "—";
  }
  return "—";
}

SendBatch collect_send_batch(Bytes first, Receiver<Bytes>& queue) {
  SendBatch batch;
  batch.frames = 1;
  batch.stream_frames = is_stream_frame(first) ? 1 : 0;
  batch.bytes = std::move(first);
  while (batch.bytes.size() < kSendBatchBytes) {
    auto next = queue.try_recv();
    if (!next.ok()) break;
    const Bytes& frame = *next.value;
    batch.bytes.insert(batch.bytes.end(), frame.begin(), frame.end());
    ++batch.frames;
    if (is_stream_frame(frame)) ++batch.stream_frames;
  }
  return batch;
}

Result<Transport> open_transport(Socket socket, RouteTag route_tag, Clock& clock) {
  set_no_delay(socket.fd());
  // A failure only leaves the kernel's default (everything the send buffer takes).
  (void)::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kNotSentLowWaterBytes, sizeof kNotSentLowWaterBytes);
  std::string peer = peer_address_text(socket.fd());
  auto state = std::make_shared<ConnectionState>();
  state->clock = &clock;
  auto holder = std::make_shared<SocketHolder>(std::move(socket));
  state->socket = holder;
  auto [outgoing_tx, outgoing_rx] = make_channel<Bytes>(kOutgoingQueueFrames);
  auto [inbound_tx, inbound_rx] = make_channel<Frame>(ChannelLimits{kInboundChannelEntries, kInboundChannelBytes},
                                                     [](const Frame& frame) { return inbound_frame_bytes(frame); });

  Transport transport;
  TransportSender sender;
  detail::TransportAccess::init(sender, std::move(outgoing_tx), state);
  detail::TransportAccess::init(transport, std::move(sender), std::move(inbound_rx), std::move(peer), route_tag);
  // std::function needs copyable callables: the channel ends travel in shared boxes.
  auto tx = std::make_shared<Sender<Frame>>(std::move(inbound_tx));
  auto rx = std::make_shared<Receiver<Bytes>>(std::move(outgoing_rx));
  if (!spawn_background("jx-recv", [holder, tx, state] { recv_loop(holder, std::move(*tx), state); }).ok()) {
    state->shutdown_now();
    return Error(kThreadStartFailed);
  }
  if (!spawn_background("jx-send", [holder, rx, state] { send_loop(holder, std::move(*rx), state); }).ok()) {
    state->shutdown_now();
    return Error(kThreadStartFailed);
  }
  return transport;
}

}  // namespace jx
