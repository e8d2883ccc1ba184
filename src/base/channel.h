#pragma once
// One channel type for every hand-over between threads.
//
// `make_channel<T>(capacity)` returns a `Sender<T>` and a `Receiver<T>`; capacity 0 means
// unbounded. Senders are copyable (many senders); the receiver is move-only. When the last
// sender is gone the receiver sees `kDisconnected` once the queue is drained; when the receiver
// is gone (or `close()` is called) every send reports `kClosed`. No call blocks forever: the
// blocking forms take a time-out.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace jx {

enum class SendStatus { kOk, kFull, kClosed };
enum class RecvStatus { kOk, kEmpty, kTimeout, kDisconnected };

namespace detail {

template <typename T>
struct ChannelState {
  explicit ChannelState(size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  size_t capacity;  // 0 = unbounded
  size_t senders = 0;
  bool receiver_alive = true;
  bool closed = false;  // set by close() or by dropping the receiver

  bool full() const { return capacity != 0 && queue.size() >= capacity; }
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
    std::lock_guard lock(state_->mu);
    if (state_->closed) return SendStatus::kClosed;
    if (state_->full()) return SendStatus::kFull;
    state_->queue.push_back(std::move(value));
    state_->not_empty.notify_one();
    return SendStatus::kOk;
  }

  // Waits up to `timeout` for room in a bounded queue; kFull when none came in time.
  template <typename Rep, typename Period>
  SendStatus send_for(T value, std::chrono::duration<Rep, Period> timeout) {
    if (!state_) return SendStatus::kClosed;
    std::unique_lock lock(state_->mu);
    if (!state_->not_full.wait_for(lock, timeout, [&] { return state_->closed || !state_->full(); })) {
      return SendStatus::kFull;
    }
    if (state_->closed) return SendStatus::kClosed;
    state_->queue.push_back(std::move(value));
    state_->not_empty.notify_one();
    return SendStatus::kOk;
  }

  // Sends on an unbounded channel, or waits as long as it takes on a bounded one.
  SendStatus send(T value) {
    if (!state_) return SendStatus::kClosed;
    std::unique_lock lock(state_->mu);
    state_->not_full.wait(lock, [&] { return state_->closed || !state_->full(); });
    if (state_->closed) return SendStatus::kClosed;
    state_->queue.push_back(std::move(value));
    state_->not_empty.notify_one();
    return SendStatus::kOk;
  }

  // Number of queued items (for congestion signals and tests).
  size_t queued() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mu);
    return state_->queue.size();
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
    std::lock_guard lock(state_->mu);
    return take_locked(RecvStatus::kEmpty);
  }

  template <typename Rep, typename Period>
  Received<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    if (!state_) return {RecvStatus::kDisconnected, std::nullopt};
    std::unique_lock lock(state_->mu);
    state_->not_empty.wait_for(lock, timeout, [&] {
      return !state_->queue.empty() || state_->senders == 0 || state_->closed;
    });
    return take_locked(RecvStatus::kTimeout);
  }

  // Waits until an item arrives or the channel disconnects.
  Received<T> recv() {
    if (!state_) return {RecvStatus::kDisconnected, std::nullopt};
    std::unique_lock lock(state_->mu);
    state_->not_empty.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0 || state_->closed; });
    return take_locked(RecvStatus::kDisconnected);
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
    std::erase_if(state_->queue, drop);
    const size_t removed = before - state_->queue.size();
    if (removed > 0) state_->not_full.notify_all();
    return removed;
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
  Received<T> take_locked(RecvStatus when_empty) {
    if (!state_->queue.empty()) {
      Received<T> r{RecvStatus::kOk, std::move(state_->queue.front())};
      state_->queue.pop_front();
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

}  // namespace jx
