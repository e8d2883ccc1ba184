#pragma once
// Two game-stream handles joined inside one process: a viewer on 127.0.0.2 and a host that
// replays to 127.0.0.1, with a wire each way that behaves as the session's transport does.

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "session/sunshine_stream.h"
#include "support/eventually.h"
#include "support/fake_clock.h"

namespace jx::testing {

inline constexpr const char* kViewerAddress = "127.0.0.2";

// Packets one side sent, by kind.
class PacketLog {
 public:
  void add(ByteView packet) {
    std::lock_guard lock(mu_);
    packets_.emplace_back(packet.begin(), packet.end());
  }
  size_t count(uint8_t kind) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const Bytes& p : packets_) n += p.size() > 4 && p[4] == kind;
    return n;
  }
  std::vector<Bytes> of_kind(uint8_t kind) const {
    std::lock_guard lock(mu_);
    std::vector<Bytes> out;
    for (const Bytes& p : packets_) {
      if (p.size() > 4 && p[4] == kind) out.push_back(p);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Bytes> packets_;
};

// One direction of the session between the two handles, as the transport behaves: at most 64
// packets in flight (a send beyond fails at once, as the stream sender does), delivered in order
// by a thread of its own standing in for the receiving session's receive loop.
class Wire {
 public:
  explicit Wire(std::shared_ptr<PacketLog> log) : log_(std::move(log)) {
    auto [tx, rx] = make_channel<Bytes>(64);
    tx_ = std::move(tx);
    thread_ = std::thread([this, rx = std::move(rx)]() mutable {
      while (true) {
        auto got = rx.recv_for(std::chrono::milliseconds(20));
        if (got.status == RecvStatus::kDisconnected || stop_) return;
        if (!got.ok()) continue;
        std::optional<SunshineStreamHandle> target;
        {
          std::lock_guard lock(mu_);
          target = target_;
        }
        if (target) route_incoming_sunshine_packet(*target, std::move(*got.value));
      }
    });
  }
  ~Wire() {
    stop_ = true;
    tx_ = Sender<Bytes>();
    thread_.join();
  }
  void connect(std::optional<SunshineStreamHandle> target) {
    std::lock_guard lock(mu_);
    target_ = std::move(target);
  }
  StreamSendFn sender(bool deliver) {
    return [this, deliver](ByteView packet) -> Status {
      log_->add(packet);
      if (!deliver) return Ok{};
      if (tx_.try_send(Bytes(packet.begin(), packet.end())) != SendStatus::kOk) return Error("串流发送队列已满");
      return Ok{};
    };
  }

 private:
  std::shared_ptr<PacketLog> log_;
  std::mutex mu_;
  std::optional<SunshineStreamHandle> target_;
  Sender<Bytes> tx_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// Two handles joined by two wires. `host_answers` false drops everything the viewer sends, as a
// host without the stream right does.
struct Rig {
  explicit Rig(bool host_answers = true, Clock& clock = machine_clock()) {
    SunshineTunnelSettings settings;
    settings.viewer_address = kViewerAddress;
    settings.clock = &clock;  // the test's fake when it moves time
    viewer.emplace(closed, to_host.sender(host_answers), StreamSide::kViewer, settings);
    host.emplace(closed, to_viewer.sender(true), StreamSide::kHost, settings);
    to_host.connect(host);
    to_viewer.connect(viewer);
  }
  ~Rig() {
    closed->store(true);
    to_host.connect(std::nullopt);
    to_viewer.connect(std::nullopt);
  }

  // Sends a start request and waits for its answer (none: the reply channel closed).
  std::optional<Status> start() {
    auto [tx, rx] = make_channel<Status>(1);
    Status pushed = push_sunshine_packet(*viewer, SunshineStartRequest{std::move(tx)}, true);
    if (!pushed.ok()) return pushed;
    auto answer = rx.recv_for(std::chrono::milliseconds(kGenerousWaitMs));
    if (!answer.ok()) return std::nullopt;
    return std::move(*answer.value);
  }

  StopFlag closed = make_stop_flag();
  std::shared_ptr<PacketLog> viewer_log = std::make_shared<PacketLog>();
  std::shared_ptr<PacketLog> host_log = std::make_shared<PacketLog>();
  Wire to_host{viewer_log};
  Wire to_viewer{host_log};
  std::optional<SunshineStreamHandle> host;
  std::optional<SunshineStreamHandle> viewer;
};

}  // namespace jx::testing
