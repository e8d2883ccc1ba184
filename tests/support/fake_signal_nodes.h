#pragma once
// Fake signal nodes for pool tests and benchmarks: each address can be made reachable once (one prepared fake
// link), and a search dial succeeds only on nodes where the searched device is online. The
// dialer runs on the pool's connect threads; everything here is thread-safe.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "signal/pool.h"
#include "support/fake_signal_link.h"

namespace jx::testing {

// The node's side of one fake link.
struct FakeNodeEnd {
  Receiver<WireMessage> sent;  // what the pool sent to the node
  Sender<SignalEvent> deliver;  // what the node delivers to the pool
  StopFlag stop;                // the link's stop flag, set once the pool drops the link

  std::vector<WireMessage> take_sent() {
    std::vector<WireMessage> out;
    for (auto got = sent.try_recv(); got.ok(); got = sent.try_recv()) out.push_back(std::move(*got.value));
    return out;
  }
  void send(SignalEvent event) { deliver.try_send(std::move(event)); }
  bool stopped() const { return stop->load(); }
};

// One call of the pool's dialer.
struct DialCall {
  SignalSelection selection;
  NodeDialOptions options;
  StopFlag cancel;
};

class FakeNodeNetwork : public std::enable_shared_from_this<FakeNodeNetwork> {
 public:
  // Makes `address` reachable for one dial (or for `take`) with a fresh fake link; its socket
  // address is 127.0.0.1:`port`.
  FakeNodeEnd& prepare(const std::string& address, uint16_t port) {
    std::lock_guard lock(mu_);
    test::FakeSignalLink fake = test::make_fake_signal_link(address, port);
    auto end = std::make_unique<FakeNodeEnd>(FakeNodeEnd{std::move(fake.sent), std::move(fake.deliver), fake.connection.stop});
    FakeNodeEnd& ref = *end;
    ends_[address] = std::move(end);
    prepared_.erase(address);
    prepared_.emplace(address, std::move(fake.connection));
    return ref;
  }
  // The prepared connection of `address`, as a registration would return it.
  SignalConnection take(const std::string& address) {
    std::lock_guard lock(mu_);
    auto it = prepared_.find(address);
    SignalConnection out = std::move(it->second);
    prepared_.erase(it);
    return out;
  }
  FakeNodeEnd& end(const std::string& address) {
    std::lock_guard lock(mu_);
    return *ends_.at(address);
  }
  void set_online(const std::string& address, const std::string& device_id) {
    std::lock_guard lock(mu_);
    online_.insert({address, device_id});
  }
  std::vector<DialCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t call_count() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }

  SignalNodeDialer dialer() {
    std::shared_ptr<FakeNodeNetwork> self = shared_from_this();
    return [self](const SignalSelection& selection, const Hello&, std::shared_ptr<RepaintHandle>, StopFlag cancel,
                  const NodeDialOptions& options) -> Result<SignalConnection> { return self->dial(selection, cancel, options); };
  }

 private:
  Result<SignalConnection> dial(const SignalSelection& selection, StopFlag cancel, const NodeDialOptions& options) {
    std::lock_guard lock(mu_);
    calls_.push_back(DialCall{selection, options, cancel});
    std::string last = "没有可用的信令节点";
    for (const std::string& address : selection.addresses) {
      auto it = prepared_.find(address);
      if (it == prepared_.end()) {
        last = format_text(kNodeUnreachable, {address});
        continue;
      }
      if (options.peer_query && !online_.contains({address, *options.peer_query})) {
        last = address + "：" + std::string(kPeerNotOnNode);
        continue;
      }
      SignalConnection out = std::move(it->second);
      prepared_.erase(it);
      return out;
    }
    return Error(last);
  }

  mutable std::mutex mu_;
  std::map<std::string, SignalConnection> prepared_;
  std::map<std::string, std::unique_ptr<FakeNodeEnd>> ends_;
  std::set<std::pair<std::string, std::string>> online_;
  std::vector<DialCall> calls_;
};

}  // namespace jx::testing
