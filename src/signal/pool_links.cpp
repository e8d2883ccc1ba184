/*
 * Runs one connect on a background thread and passes its single result over a channel, with the
 * two ends settling between them who stops a link that nobody takes.
 */
#include "signal/pool_links.h"

#include <utility>

#include "base/thread.h"

namespace jx::pool_detail {

// Not to be called again once it has returned a result: when the thread has ended, the emptied
// channel reads as disconnected and yields the error.
std::optional<ConnectResult> ConnectionInbox::try_take() {
  Received<ConnectResult> got = results_.try_recv();
  if (got.ok()) return std::move(*got.value);
  if (got.status == RecvStatus::kDisconnected) return ConnectResult(Error(kConnectThreadGone));
  return std::nullopt;
}

void ConnectionInbox::discard() {
  if (!results_.valid()) return;
  // Draining before closing would let a result slip in after the last `try_recv`, and its link
  // would run on with no owner.
  results_.close();
  for (Received<ConnectResult> got = results_.try_recv(); got.ok(); got = results_.try_recv()) {
    if (got.value->ok()) stop_node_link(got.value->value());
  }
  results_ = Receiver<ConnectResult>();
}

Result<ConnectionInbox> start_connect_thread(std::string name, std::function<ConnectResult()> dial,
                                             std::shared_ptr<RepaintHandle> repaint) {
  // Room for one result lets the thread's only `try_send` succeed without a waiting receiver.
  auto [tx, rx] = make_channel<ConnectResult>(1);
  auto body = [tx = std::move(tx), dial = std::move(dial), repaint = std::move(repaint)]() mutable {
    ConnectResult result = dial();
    // The link's stop flag outlives a result that the closed channel throws away.
    StopFlag link_stop = result.ok() ? result.value().stop : nullptr;
    if (tx.try_send(std::move(result)) != SendStatus::kOk && link_stop) link_stop->store(true);
    if (repaint) repaint->request_repaint_after(0);
  };
  Result<bool> started = spawn_background(std::move(name), std::move(body));
  if (!started.ok()) return Error(started.error().text);
  return ConnectionInbox(std::move(rx));
}

}  // namespace jx::pool_detail
