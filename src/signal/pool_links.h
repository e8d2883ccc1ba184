#pragma once
// Ownership pieces of the signal pool: a link the pool owns (stopped when the pool lets go of
// it) and the receiving end of one background connect ("jx-standby-signal",
// "jx-search-signal"). Used only by the pool, under the application lock.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/channel.h"
#include "base/repaint.h"
#include "base/result.h"
#include "signal/link.h"

namespace jx::pool_detail {

using ConnectResult = Result<SignalConnection>;

// The text a connect thread that ended without a result stands for; the pool drops it unseen.
inline constexpr std::string_view kConnectThreadGone = "信令线程已退出";

// A link in the pool's list. Destroying or overwriting it stops the link's threads (its stop
// flag is set); moving hands that duty over.
class LiveLink {
 public:
  LiveLink(SignalConnection connection, uint64_t id) : link_{std::move(connection), id} {}
  LiveLink(LiveLink&& other) noexcept : link_(std::move(other.link_)), owned_(std::exchange(other.owned_, false)) {}
  LiveLink& operator=(LiveLink&& other) noexcept {
    if (this != &other) {
      release();
      link_ = std::move(other.link_);
      owned_ = std::exchange(other.owned_, false);
    }
    return *this;
  }
  LiveLink(const LiveLink&) = delete;
  LiveLink& operator=(const LiveLink&) = delete;
  ~LiveLink() { release(); }

  uint64_t id() const { return link_.id; }
  const SignalConnection& connection() const { return link_.connection; }
  const std::string& address() const { return link_.connection.node_address; }
  Receiver<SignalEvent>& events() { return link_.connection.events; }

 private:
  void release() {
    if (owned_) stop_node_link(link_.connection);
    owned_ = false;
  }
  SignalNodeLink link_;
  bool owned_ = true;
};

// The receiving end of one connect thread's result. Dropping it closes the channel first and
// then stops every connection still queued, so a link that registers after the pool stopped
// waiting never keeps running: the thread sees the closed channel and stops its link itself.
class ConnectionInbox {
 public:
  explicit ConnectionInbox(Receiver<ConnectResult> results) : results_(std::move(results)) {}
  ConnectionInbox(ConnectionInbox&&) noexcept = default;
  ConnectionInbox& operator=(ConnectionInbox&& other) noexcept {
    if (this != &other) {
      discard();
      results_ = std::move(other.results_);
    }
    return *this;
  }
  ConnectionInbox(const ConnectionInbox&) = delete;
  ConnectionInbox& operator=(const ConnectionInbox&) = delete;
  ~ConnectionInbox() { discard(); }

  // Never waits. None while the thread still works; otherwise its result, or
  // `kConnectThreadGone` when it ended without one.
  std::optional<ConnectResult> try_take();

 private:
  void discard();
  Receiver<ConnectResult> results_;
};

// Runs `dial` on the background thread `name` (not joined by anyone); its one result goes to
// the returned inbox, followed by a repaint request. Fails with the system's text when no
// thread can be started.
Result<ConnectionInbox> start_connect_thread(std::string name, std::function<ConnectResult()> dial,
                                             std::shared_ptr<RepaintHandle> repaint);

}  // namespace jx::pool_detail
