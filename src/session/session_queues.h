#pragma once
// The bounds of the queues between a session's threads, and how a receive thread hands an
// ordered message to a full one.
//
// Every queue a peer's messages pass through is bounded in items and in bytes. Messages whose
// order carries meaning (key and button transitions, text, files, terminal and tunnel bytes)
// are never dropped: a receive thread facing a full queue waits for room, which stops it reading
// the connection and so throttles the peer through TCP, as the transport's own inbound channel
// does. Pointer moves are the exception: a move waiting in the queue is replaced by a newer one.
// A queue that stays full for kQueueStallLimitMs means its consumer is stuck; the session then
// ends with a log line instead of holding the peer back for ever.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/channel.h"
#include "base/clock.h"
#include "base/thread.h"
#include "net/transport.h"
#include "platform/input_injector.h"
#include "proto/frame.h"

namespace jx {

// Host: decoded input from "jx-host-recv" to "jx-inject".
inline constexpr ChannelLimits kHostInputQueue{1024, 1u << 20};
// Host: file, terminal and tunnel messages from "jx-host-recv" to "jx-capture". Viewer: the
// host's terminal and tunnel messages from "jx-view-recv" to the connection manager.
inline constexpr ChannelLimits kToolMessageQueue{4096, 16u << 20};
// Viewer: input and control requests from the session page to their sending threads.
inline constexpr size_t kViewerInputQueueItems = 1024;
inline constexpr size_t kViewerCommandQueueItems = 256;

// How long a receive thread waits for room in a full ordered queue before it ends the session.
inline constexpr int64_t kQueueStallLimitMs = 10'000;
// The slices of that wait, so that a stop flag is noticed.
inline constexpr int kQueueWaitSliceMs = 50;

// "{}" is the queue: kInputQueueName or kToolQueueName.
inline constexpr std::string_view kQueueStalledLog = "对端消息积压过多（{}），结束会话";
inline constexpr std::string_view kInputQueueName = "输入";
inline constexpr std::string_view kToolQueueName = "文件、终端与转发";

// What an input action counts against kHostInputQueue's bytes.
size_t input_action_bytes(const InputAction& action);
// A pointer move arriving while a pointer move waits takes its place (true); anything else
// queues behind (false).
bool merge_pointer_move(InputAction& newest, InputAction& incoming);
// What a tool message counts against kToolMessageQueue's bytes.
inline size_t tool_message_bytes(const Frame& frame) { return inbound_frame_bytes(frame); }
// Nothing merges.
template <typename T>
bool merge_nothing(T&, T&) {
  return false;
}

inline std::pair<Sender<InputAction>, Receiver<InputAction>> make_host_input_queue() {
  return make_channel<InputAction>(kHostInputQueue, input_action_bytes);
}
inline std::pair<Sender<Frame>, Receiver<Frame>> make_tool_message_queue() {
  return make_channel<Frame>(kToolMessageQueue, tool_message_bytes);
}

enum class QueueOutcome {
  kQueued,   // queued or merged
  kClosed,   // the consumer is gone; the message is dropped
  kStopped,  // `stop` was set while waiting
  kStalled,  // no room came within `stall_limit_ms` on `clock`: end the session
};

// Hands `value` to `queue` (merging through `merge` as try_send_merging does), waiting in
// slices of kQueueWaitSliceMs while the queue is full. Blocks the calling receive thread at
// most until `stop` is set or `stall_limit_ms` have passed on `clock`.
template <typename T, typename Merge>
QueueOutcome queue_in_order(Sender<T>& queue, T value, Merge merge, const StopFlag& stop, Clock& clock,
                            int64_t stall_limit_ms = kQueueStallLimitMs) {
  const int64_t started = clock.monotonic_ms();
  for (;;) {
    switch (queue.send_for_merging(value, std::chrono::milliseconds(kQueueWaitSliceMs), merge)) {
      case SendStatus::kOk:
        return QueueOutcome::kQueued;
      case SendStatus::kClosed:
        return QueueOutcome::kClosed;
      case SendStatus::kFull:
        break;
    }
    if (stop && stop->load()) return QueueOutcome::kStopped;
    if (clock.monotonic_ms() - started >= stall_limit_ms) return QueueOutcome::kStalled;
  }
}

}  // namespace jx
