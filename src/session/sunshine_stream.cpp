#include "session/sunshine_stream.h"

#include <algorithm>
#include <array>
#include <utility>

namespace jx {
namespace {

constexpr uint8_t kPacketOpen = 1;
constexpr uint8_t kPacketConnect = 3;
constexpr uint8_t kPacketData = 4;
constexpr uint8_t kPacketDatagram = 7;
constexpr uint8_t kLastPacketKind = 7;
constexpr size_t kMaxDataPacketBytes = 16395;

constexpr std::array<uint16_t, 3> kConnectPorts = {47984, 47989, 48010};
constexpr std::array<uint16_t, 5> kDatagramPorts = {47998, 47999, 48000, 48002, 48010};

template <size_t N>
bool one_of(const std::array<uint16_t, N>& ports, uint16_t port) {
  return std::find(ports.begin(), ports.end(), port) != ports.end();
}

}  // namespace

std::optional<StreamPacketHeader> check_stream_packet(ByteView body) {
  if (body.size() < kStreamPacketHeaderBytes || body.size() > kStreamPacketMaxBytes) return std::nullopt;
  if (as_text(body.first(4)) != kStreamPacketMagic) return std::nullopt;
  StreamPacketHeader header;
  header.kind = body[4];
  header.id = get_u32_be(body.data() + 5);
  header.port = get_u16_be(body.data() + 9);

  bool fits = false;
  switch (header.kind) {
    case kPacketConnect:
      fits = header.id != 0 && one_of(kConnectPorts, header.port) && body.size() == kStreamPacketHeaderBytes;
      break;
    case kPacketData:
      fits = header.id != 0 && header.port == 0 && body.size() > kStreamPacketHeaderBytes &&
             body.size() <= kMaxDataPacketBytes;
      break;
    case kPacketDatagram:
      fits = header.id == 0 && one_of(kDatagramPorts, header.port);
      break;
    default:
      fits = header.kind >= kPacketOpen && header.kind <= kLastPacketKind && header.id != 0 && header.port == 0 &&
             body.size() == kStreamPacketHeaderBytes;
      break;
  }
  if (!fits) return std::nullopt;
  return header;
}

SunshineStreamHandle::SunshineStreamHandle(StopFlag closed, TransportSender sender, StreamSide side)
    : state_(std::make_shared<State>()) {
  state_->closed = std::move(closed);
  state_->sender = std::move(sender);
  state_->side = side;
}

void route_incoming_sunshine_packet(const SunshineStreamHandle& handle, Bytes body) {
  const auto header = check_stream_packet(body);
  if (!header) return;
  const bool may_start = header->kind == kPacketOpen && handle.side() == StreamSide::kHost;
  (void)push_sunshine_packet(handle, std::move(body), may_start);
}

Status push_sunshine_packet(const SunshineStreamHandle& handle, Bytes packet, bool may_start) {
  // Starting a worker belongs to the game-streaming integration; until it exists no worker
  // runs, so `may_start` has nothing to start and every packet is refused.
  (void)may_start;
  auto& state = *handle.state_;
  std::lock_guard lock(state.worker_mutex);
  if (state.closed->load() || !state.worker) return Error(kStreamQueueFullOrClosed, ErrorKind::kClosed);
  if (state.worker->queue.try_send(std::move(packet)) != SendStatus::kOk) {
    return Error(kStreamQueueFullOrClosed, ErrorKind::kClosed);
  }
  return Ok{};
}

}  // namespace jx
