/*
 * Checks, builds and queues game-stream packets, and owns the thread that serves them. A received
 * body is validated, then judged on whether it may start a worker, and then put on that worker's
 * bounded queue. A queued command is followed by a write to the eventfd the worker polls. Copies
 * of a handle share one State, whose worker_mutex guards the recorded worker; the closing and
 * finished flags are shared with the thread itself. Outgoing packets bypass the queue and go
 * straight to the sender.
 */
#include "session/sunshine_stream.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>
#include <utility>

#include "net/send.h"
#include "session/sunshine_tunnel.h"

namespace jx {
namespace {

constexpr std::array<uint16_t, 3> kConnectPorts = {47984, 47989, 48010};
constexpr std::array<uint16_t, 5> kDatagramPorts = {47998, 47999, 48000, 48002, 48010};

template <size_t N>
bool one_of(const std::array<uint16_t, N>& ports, uint16_t port) {
  return std::find(ports.begin(), ports.end(), port) != ports.end();
}

// Adds 1 to the eventfd's counter, which keeps it readable until it is read. The result can be
// ignored: the descriptor is non-blocking, and a write refused because the counter is full finds
// it readable already.
void wake(const std::shared_ptr<int>& fd) {
  if (!fd || *fd < 0) return;
  const uint64_t one = 1;
  (void)!::write(*fd, &one, sizeof one);
}

}  // namespace

std::optional<StreamPacketHeader> check_stream_packet(ByteView body) {
  // Must come first: the reads at fixed offsets up to byte 10 and the payload subtraction below
  // rely on at least 11 bytes.
  if (body.size() < kStreamPacketHeaderBytes || body.size() > kStreamPacketMaxBytes) return std::nullopt;
  if (as_text(body.first(4)) != kStreamPacketMagic) return std::nullopt;
  StreamPacketHeader header;
  header.kind = body[4];
  header.id = get_u32_be(body.data() + 5);
  header.port = get_u16_be(body.data() + 9);

  const size_t payload = body.size() - kStreamPacketHeaderBytes;
  bool fits = false;
  switch (header.kind) {
    case kStreamTcpOpen:
      fits = header.id != 0 && one_of(kConnectPorts, header.port) && payload == 0;
      break;
    case kStreamTcpData:
      fits = header.id != 0 && header.port == 0 && payload >= 1 && payload <= kStreamDataMaxBytes;
      break;
    case kStreamDatagram:
      // An empty datagram passes; the total size check already caps the payload at 65518 - 11 =
      // 65507 bytes.
      fits = header.id == 0 && one_of(kDatagramPorts, header.port);
      break;
    case kStreamHello:
    case kStreamHelloAnswer:
    case kStreamTcpClose:
    case kStreamTcpReset:
      fits = header.id != 0 && header.port == 0 && payload == 0;
      break;
    default:
      fits = false;
      break;
  }
  if (!fits) return std::nullopt;
  return header;
}

// Kind 4, id 1, port 0 and 3 payload bytes give 14 bytes: "JXS1", 04, 00 00 00 01, 00 00, then the
// payload. No limit is checked here, so the caller keeps to the sizes check_stream_packet accepts.
Bytes encode_sunshine_packet(uint8_t kind, uint32_t id, uint16_t port, ByteView payload) {
  Bytes out(kStreamPacketHeaderBytes + payload.size());
  std::copy(kStreamPacketMagic.begin(), kStreamPacketMagic.end(), out.begin());
  out[4] = kind;
  put_u32_be(out.data() + 5, id);
  put_u16_be(out.data() + 9, port);
  std::copy(payload.begin(), payload.end(), out.begin() + kStreamPacketHeaderBytes);
  return out;
}

Status build_sunshine_packet(const StreamSendFn& sender, uint8_t kind, uint32_t id, uint16_t port,
                             ByteView payload) {
  // The sender sees a view of this local buffer, so one that keeps the bytes after returning must
  // copy them.
  const Bytes packet = encode_sunshine_packet(kind, id, port, payload);
  return sender(packet);
}

SunshineStreamHandle::Worker::~Worker() {
  // Tell the thread to end (its queue loses this sender and it is woken), then wait for it.
  queue = Sender<SunshineStreamCommand>();
  // A moved-from Worker is destroyed too, with null pointers, hence the checks here and below.
  if (closing) closing->store(true);
  wake(wake_fd);
  thread.join();
  // Closed only after the join, because the thread uses the same descriptor by number.
  if (wake_fd && *wake_fd >= 0) ::close(*wake_fd);
}

SunshineStreamHandle::SunshineStreamHandle(StopFlag closed, TransportSender sender, StreamSide side,
                                           SunshineTunnelSettings settings)
    : SunshineStreamHandle(std::move(closed), StreamSendFn(StreamSender(std::move(sender))), side,
                           std::move(settings)) {}

// Starts no thread; the first push that allows a start does.
SunshineStreamHandle::SunshineStreamHandle(StopFlag closed, StreamSendFn sender, StreamSide side,
                                           SunshineTunnelSettings settings)
    : state_(std::make_shared<State>()) {
  state_->closed = std::move(closed);
  state_->sender = std::move(sender);
  state_->side = side;
  state_->settings = std::move(settings);
}

bool SunshineStreamHandle::worker_running() const {
  std::lock_guard lock(state_->worker_mutex);
  return state_->worker && !state_->worker->finished->load();
}

void route_incoming_sunshine_packet(const SunshineStreamHandle& handle, Bytes body) {
  const auto header = check_stream_packet(body);
  if (!header) return;
  // On the viewer this is false for every received packet, so there only a direct push can start a
  // worker.
  const bool allow_start = handle.host() && (header->kind == kStreamHello || handle.authorized_once());
  (void)push_sunshine_packet(handle, std::move(body), allow_start);
}

Status push_sunshine_packet(const SunshineStreamHandle& handle, SunshineStreamCommand command, bool allow_start) {
  auto& state = *handle.state_;
  if (state.closed->load()) return Error(kStreamSessionEnded, ErrorKind::kClosed);
  std::unique_lock lock(state.worker_mutex);
  // A finished worker still has to be joined and its eventfd closed; the reset does both. The join
  // is short, as `finished` is set last in the thread.
  if (state.worker && state.worker->finished->load()) state.worker.reset();
  if (!state.worker) {
    if (!allow_start) return Error(kStreamNotStarted, ErrorKind::kClosed);
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return Error(std::system_category().message(errno), ErrorKind::kIo);
    auto [tx, rx] = make_channel<SunshineStreamCommand>(kStreamCommandQueue);
    SunshineStreamHandle::Worker worker;
    worker.queue = std::move(tx);
    worker.closing = std::make_shared<std::atomic<bool>>(false);
    worker.finished = std::make_shared<std::atomic<bool>>(false);
    worker.wake_fd = std::make_shared<int>(fd);
    SunshineWorkerSetup setup;
    setup.host = state.side == StreamSide::kHost;
    setup.sender = state.sender;
    setup.session_closed = state.closed;
    setup.closing = worker.closing;
    setup.authorized_once = state.authorized_once;
    setup.settings = state.settings;
    setup.wake_fd = fd;
    Result<JoinHandle> thread =
        spawn_thread("jx-sunshine", [setup = std::move(setup), rx = std::make_shared<Receiver<SunshineStreamCommand>>(std::move(rx)),
                                     finished = worker.finished]() mutable {
          sunshine_stream_thread_main(std::move(setup), std::move(*rx));
          finished->store(true);
        });
    if (!thread.ok()) {
      ::close(fd);
      // Keeps the Worker's destructor from closing the descriptor a second time.
      worker.wake_fd.reset();
      return Error(std::move(thread).error().text, ErrorKind::kOther);
    }
    worker.thread = std::move(thread).value();
    state.worker.emplace(std::move(worker));
  }
  SunshineStreamHandle::Worker& worker = *state.worker;
  // A closing worker refuses commands until its thread has finished; a later push then replaces
  // it.
  if (worker.closing->load()) return Error(kStreamClosing, ErrorKind::kClosed);

  const bool is_start = std::holds_alternative<SunshineStartRequest>(command);
  // Decided before the command is moved into the queue. Byte 4 is the packet kind, and the size
  // test keeps the read in bounds.
  const bool is_datagram = !is_start && std::get<Bytes>(command).size() > 4 && std::get<Bytes>(command)[4] == kStreamDatagram;
  SendStatus queued = SendStatus::kFull;
  if (is_start || is_datagram) {
    queued = worker.queue.try_send(std::move(command));
  } else {
    // A connection's bytes must not be lost to a short burst: wait a bounded time for room
    // (which holds the session's receive loop and so slows the sending side down) before the
    // tunnel is given up.
    queued = worker.queue.send_for(std::move(command), std::chrono::milliseconds(kStreamPacketWaitMs));
  }
  switch (queued) {
    case SendStatus::kOk:
      wake(worker.wake_fd);
      return Ok{};
    case SendStatus::kClosed:
      // Set before the wake, so the worker finds the flag when its poll returns.
      worker.closing->store(true);
      wake(worker.wake_fd);
      return Error(kStreamQueueFullOrClosed, ErrorKind::kClosed);
    case SendStatus::kFull:
      // A start request or datagram that finds no room leaves the worker running; for other
      // packets a gap would corrupt a connection's byte stream, so the tunnel closes.
      if (is_start) return Error(kStreamWorkerBusy, ErrorKind::kOther);
      if (is_datagram) return Ok{};
      worker.closing->store(true);
      wake(worker.wake_fd);
      return Error(kStreamQueueFullOrClosed, ErrorKind::kClosed);
  }
  return Ok{};
}

}  // namespace jx
