#pragma once
// One channel type for every hand-over between threads.
//
// `make_channel<T>(capacity)` returns a `Sender<T>` and a `Receiver<T>`; capacity 0 means
// unbounded. `make_channel<T>(ChannelLimits, cost)` also bounds the queued bytes as `cost`
// counts them; an item costlier than the whole byte limit still passes an empty queue, so every
// item can get through. Senders are copyable (many senders); the receiver is move-only. When the last
// sender is gone the receiver sees `kDisconnected` once the queue is drained; when the receiver
// is gone (or `close()` is called) every send reports `kClosed`. No call blocks forever: the
// blocking forms take a time-out.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace jx {

enum class SendStatus { kOk, kFull, kClosed };
enum class RecvStatus { kOk, kEmpty, kTimeout, kDisconnected };

// Bounds of a channel: queued items and queued bytes; 0 leaves that measure unbounded.
struct ChannelLimits {
  size_t items = 0;
  size_t bytes = 0;
};

namespace detail {

template <typename T>
struct ChannelState {
  explicit ChannelState(size_t cap) : capacity(cap) {}
  ChannelState(ChannelLimits limits, std::function<size_t(const T&)> cost_of)
      : capacity(limits.items), byte_capacity(limits.bytes), cost(std::move(cost_of)) {}
  std::mutex mu;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  size_t capacity;            // items; 0 = unbounded
  size_t byte_capacity = 0;   // bytes as `cost` counts them; 0 = unbounded
  size_t queued_bytes = 0;
  std::function<size_t(const T&)> cost;  // set when byte_capacity is
  size_t senders = 0;
  bool receiver_alive = true;
  bool closed = false;  // set by close() or by dropping the receiver

  size_t cost_of(const T& value) const { return cost ? cost(value) : 0; }
  // True when an item of `item_cost` bytes may join the queue now.
  bool has_room(size_t item_cost) const {
    if (capacity != 0 && queue.size() >= capacity) return false;
    return byte_capacity == 0 || queue.empty() || queued_bytes + item_cost <= byte_capacity;
  }
  // The caller wakes a receiver with not_empty.notify_one() once it has released `mu`, so that
  // the receiver does not wake only to wait for the lock.
  void push(T value, size_t item_cost) {
    queue.push_back(std::move(value));
    queued_bytes += item_cost;
  }
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      detach();
      state_ = other.state_;
      attach();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { detach(); }

  bool valid() const { return state_ != nullptr; }

  // Never waits: kFull when a bounded queue is at capacity, kClosed when the receiver is gone.
  SendStatus try_send(T value) {
    if (!state_) return SendStatus::kClosed;
    std::unique_lock lock(state_->mu);
    if (state_->closed) return SendStatus::kClosed;
    const size_t cost = state_->cost_of(value);
    if (!state_->has_room(cost)) return SendStatus::kFull;
    return pushed(lock, std::move(value), cost);
  }

  // Like try_send, but first offers `value` to the newest queued item: when
  // `merge(newest, value)` returns true it has taken `value` into `newest` and nothing is
  // added (a full queue then does not matter). The offer is made only while the newest item,
  // costing what `value` costs, would keep the queue within its byte bound (or is alone).
  // `merge` runs under the channel's lock and must not touch the channel.
  template <typename Merge>
  SendStatus try_send_merging(T value, Merge merge) {
    return send_for_merging(value, std::chrono::milliseconds(0), merge);
  }

  // try_send_merging that waits up to `timeout` for room. `value` is moved from only when the
  // result is kOk, so a caller can try again with it.
  template <typename Rep, typename Period, typename Merge>
  SendStatus send_for_merging(T& value, std::chrono::duration<Rep, Period> timeout, Merge merge) {
    if (!state_) return SendStatus::kClosed;
    std::unique_lock lock(state_->mu);
    if (state_->closed) return SendStatus::kClosed;
    if (merge_locked(value, merge)) return SendStatus::kOk;
    const size_t cost = state_->cost_of(value);
    if (!state_->not_full.wait_for(lock, timeout, [&] { return state_->closed || state_->has_room(cost); })) {
      return SendStatus::kFull;
    }
    if (state_->closed) return SendStatus::kClosed;
    return pushed(lock, std::move(value), cost);
  }

  // Like try_send, but a full queue makes room by dropping its oldest items for which
  // `displaceable(item)` holds, as many as `value` needs; kFull (nothing dropped) when they would
  // not make enough room. Returns through `displaced` how many went. For queues whose newest
  // items matter more than their oldest. `displaceable` runs under the channel's lock.
  template <typename Pred>
  SendStatus try_send_displacing(T value, Pred displaceable, size_t* displaced = nullptr) {
    if (displaced) *displaced = 0;
    if (!state_) return SendStatus::kClosed;
    std::unique_lock lock(state_->mu);
    if (state_->closed) return SendStatus::kClosed;
    const size_t cost = state_->cost_of(value);
    if (!state_->has_room(cost)) {
      // Counts first what would have to go, so that a refusal leaves the queue as it was.
      size_t items = state_->queue.size();
      size_t bytes = state_->queued_bytes;
      auto room_after = [&] {
        if (state_->capacity != 0 && items >= state_->capacity) return false;
        return state_->byte_capacity == 0 || items == 0 || bytes + cost <= state_->byte_capacity;
      };
      std::vector<size_t> victims;
      for (size_t i = 0; i < state_->queue.size() && !room_after(); ++i) {
        if (!displaceable(state_->queue[i])) continue;
        victims.push_back(i);
        --items;
        bytes -= state_->cost_of(state_->queue[i]);
      }
      if (!room_after()) return SendStatus::kFull;
      for (auto it = victims.rbegin(); it != victims.rend(); ++it) {
        state_->queue.erase(state_->queue.begin() + static_cast<std::ptrdiff_t>(*it));
      }
      state_->queued_bytes = bytes;
      if (displaced) *displaced = victims.size();
    }
    return pushed(lock, std::move(value), cost);
  }

  // Waits up to `timeout` for room in a bounded queue; kFull when none came in time.
  template <typename Rep, typename Period>
  SendStatus send_for(T value, std::chrono::duration<Rep, Period> timeout) {
    if (!state_) return SendStatus::kClosed;
    std::unique_lock lock(state_->mu);
    const size_t cost = state_->cost_of(value);
    if (!state_->not_full.wait_for(lock, timeout, [&] { return state_->closed || state_->has_room(cost); })) {
      return SendStatus::kFull;
    }
    if (state_->closed) return SendStatus::kClosed;
    return pushed(lock, std::move(value), cost);
  }

  // Sends on an unbounded channel, or waits as long as it takes on a bounded one.
  SendStatus send(T value) {
    if (!state_) return SendStatus::kClosed;
    std::unique_lock lock(state_->mu);
    const size_t cost = state_->cost_of(value);
    state_->not_full.wait(lock, [&] { return state_->closed || state_->has_room(cost); });
    if (state_->closed) return SendStatus::kClosed;
    return pushed(lock, std::move(value), cost);
  }

  // Number of queued items (for congestion signals and tests).
  size_t queued() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mu);
    return state_->queue.size();
  }

  // Bytes queued, as the channel's cost function counts them (0 without one).
  size_t queued_bytes() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mu);
    return state_->queued_bytes;
  }

  // True once the receiver is gone or the channel was closed.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }

  // Closes the channel for everyone: later sends fail; the receiver drains what is queued.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->not_empty.notify_all();
    state_->not_full.notify_all();
  }

 private:
  SendStatus pushed(std::unique_lock<std::mutex>& lock, T value, size_t cost) {
    state_->push(std::move(value), cost);
    lock.unlock();
    state_->not_empty.notify_one();
    return SendStatus::kOk;
  }

  template <typename Merge>
  bool merge_locked(T& value, Merge& merge) {
    if (state_->queue.empty()) return false;
    T& newest = state_->queue.back();
    const size_t before = state_->cost_of(newest);
    if (state_->byte_capacity != 0 && state_->queue.size() > 1 &&
        state_->queued_bytes - before + state_->cost_of(value) > state_->byte_capacity) {
      return false;
    }
    if (!merge(newest, value)) return false;
    state_->queued_bytes = state_->queued_bytes - before + state_->cost_of(newest);
    return true;
  }

  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      if (--state_->senders == 0) state_->not_empty.notify_all();
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
struct Received {
  RecvStatus status = RecvStatus::kEmpty;
  std::optional<T> value;
  bool ok() const { return status == RecvStatus::kOk; }
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  bool valid() const { return state_ != nullptr; }

  // Never waits: kEmpty when nothing is queued and a sender is alive, kDisconnected when
  // nothing is queued and every sender is gone (or the channel was closed).
  Received<T> try_recv() {
    if (!state_) return {RecvStatus::kDisconnected, std::nullopt};
    std::unique_lock lock(state_->mu);
    return take(lock, RecvStatus::kEmpty);
  }

  template <typename Rep, typename Period>
  Received<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    if (!state_) return {RecvStatus::kDisconnected, std::nullopt};
    std::unique_lock lock(state_->mu);
    state_->not_empty.wait_for(lock, timeout, [&] {
      return !state_->queue.empty() || state_->senders == 0 || state_->closed;
    });
    return take(lock, RecvStatus::kTimeout);
  }

  // Waits until an item arrives or the channel disconnects.
  Received<T> recv() {
    if (!state_) return {RecvStatus::kDisconnected, std::nullopt};
    std::unique_lock lock(state_->mu);
    state_->not_empty.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0 || state_->closed; });
    return take(lock, RecvStatus::kDisconnected);
  }

  size_t queued() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mu);
    return state_->queue.size();
  }

  // Removes every queued item for which `drop(item)` holds, keeping the others in order; returns
  // how many went. Never waits for a sender.
  template <typename Pred>
  size_t remove_if(Pred drop) {
    if (!state_) return 0;
    std::lock_guard lock(state_->mu);
    const size_t before = state_->queue.size();
    size_t removed_bytes = 0;
    std::erase_if(state_->queue, [&](T& item) {
      if (!drop(item)) return false;
      removed_bytes += state_->cost_of(item);
      return true;
    });
    state_->queued_bytes -= removed_bytes;
    const size_t removed = before - state_->queue.size();
    if (removed > 0) state_->not_full.notify_all();
    return removed;
  }

  // Puts `items`, taken from this channel earlier, back at the front of the queue in their
  // order, ahead of everything queued since: for a receiver that read ahead before the owner of
  // the rest was known. They count against the limits like any item but never wait for room
  // (a full queue only holds its senders back longer).
  void put_back(std::vector<T> items) {
    if (!state_ || items.empty()) return;
    {
      std::lock_guard lock(state_->mu);
      for (auto item = items.rbegin(); item != items.rend(); ++item) {
        state_->queued_bytes += state_->cost_of(*item);
        state_->queue.push_front(std::move(*item));
      }
    }
    state_->not_empty.notify_all();
  }

  // Closes the channel: senders see kClosed; queued items can still be received.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->not_full.notify_all();
    state_->not_empty.notify_all();
  }

 private:
  // Takes the oldest item under `lock`, then releases it before waking a waiting sender.
  Received<T> take(std::unique_lock<std::mutex>& lock, RecvStatus when_empty) {
    if (!state_->queue.empty()) {
      state_->queued_bytes -= state_->cost_of(state_->queue.front());
      Received<T> r{RecvStatus::kOk, std::move(state_->queue.front())};
      state_->queue.pop_front();
      lock.unlock();
      state_->not_full.notify_one();
      return r;
    }
    if (state_->senders == 0 || state_->closed) return {RecvStatus::kDisconnected, std::nullopt};
    return {when_empty, std::nullopt};
  }

  void drop() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      state_->closed = true;
      state_->queue.clear();
      state_->queued_bytes = 0;
      state_->not_full.notify_all();
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// capacity 0 = unbounded.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity = 0) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// A channel bounded in items and in bytes. `cost` gives an item's bytes; it must give the same
// answer for as long as the item is queued, and runs under the channel's lock.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(ChannelLimits limits, std::function<size_t(const T&)> cost) {
  auto state = std::make_shared<detail::ChannelState<T>>(limits, std::move(cost));
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace jx
