// One signal pool pass with three fake links delivering 64 events each while the route table
// holds 512 sessions: the cost of draining, deduplicating and routing one full pass. The links
// are refilled between iterations, outside the measured time.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/eventually.h"
#include "support/fake_signal_nodes.h"

namespace jx {
namespace {

const std::string kA = "node-a:21116";
const std::string kB = "node-b:21116";
const std::string kC = "node-c:21116";
const std::string kTarget = "987654321";
constexpr uint64_t kReservedSession = 1'000'000;
constexpr uint64_t kUnroutedSession = 2'000'000;

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "signal_bench: %s\n", what);
    std::exit(1);
  }
}

// A pool linked to A, B (standby) and C (found by the peer search), holding 512 routes.
struct LinkedPool {
  std::shared_ptr<testing::FakeNodeNetwork> net = std::make_shared<testing::FakeNodeNetwork>();
  std::unique_ptr<SignalPool> pool;

  LinkedPool() {
    net->prepare(kA, 40001);
    net->prepare(kB, 40002);
    net->prepare(kC, 40003);
    net->set_online(kC, kTarget);
    SignalPoolSetup setup;
    setup.selection = SignalSelection{{kA, kB, kC}, true};
    setup.hello = Hello{"123456789", "bench", Platform::kWindows, "1.0.1-beta.15"};
    setup.dial = net->dialer();
    pool = std::make_unique<SignalPool>(net->take(kA), std::move(setup));
    require(testing::eventually([&] {
              pool->poll();
              return pool->link_addresses().size() == 2;
            }),
            "standby link");

    ConnectReq request;
    request.session_id = kReservedSession;
    request.target_id = kTarget;
    pool->submit(request);
    net->end(kA).send(QueryAck{kTarget, false, "", Platform::kWindows});
    net->end(kB).send(QueryAck{kTarget, false, "", Platform::kWindows});
    require(testing::eventually([&] {
              pool->poll();
              return pool->link_addresses().size() == 3;
            }),
            "search link");

    // 511 host requests fill the table to 512 with the reservation's route.
    for (uint64_t session = 1; session <= 511; ++session) net->end(kA).send(incoming(session));
    require(testing::eventually([&] {
              pool->poll();
              return pool->find_node_for_session(511).has_value() && pool->poll().empty();
            }),
            "routes");
    for (const std::string& node : {kA, kB, kC}) net->end(node).take_sent();
  }

  static Incoming incoming(uint64_t session) {
    Incoming in;
    in.session_id = session;
    in.requester_id = "111222333";
    return in;
  }

  // Per link: 40 repeated requests (dropped as known sessions), 20 relay grants for sessions
  // of another node (dropped), 4 data-port queries (forwarded): 12 events leave the pass.
  void refill() {
    uint64_t session = 1;
    for (const std::string& node : {kA, kB, kC}) {
      testing::FakeNodeEnd& end = net->end(node);
      for (int i = 0; i < 40; ++i) end.send(incoming(session++));
      for (uint64_t i = 0; i < 20; ++i) end.send(RelayGrant{kUnroutedSession + i, true, "", "relay:21117", "t", false});
      for (int i = 0; i < 4; ++i) end.send(DataPortQueryEvent{DataPortQuery{"q" + std::to_string(i)}, ""});
    }
  }
};

void BM_PoolPassThreeLinksFullDrain(benchmark::State& state) {
  LinkedPool linked;
  size_t forwarded = 0;
  for (auto _ : state) {
    state.PauseTiming();
    linked.refill();
    state.ResumeTiming();
    std::vector<SignalEvent> out = linked.pool->poll();
    forwarded += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["events_in"] = 192;
  state.counters["forwarded_per_pass"] =
      benchmark::Counter(static_cast<double>(forwarded) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 192);
}
BENCHMARK(BM_PoolPassThreeLinksFullDrain);

// The same pool with nothing delivered: the fixed cost of a pass (purge over 512 routes, node
// list, standby and query checks).
void BM_PoolPassIdle(benchmark::State& state) {
  LinkedPool linked;
  for (auto _ : state) {
    std::vector<SignalEvent> out = linked.pool->poll();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PoolPassIdle);

}  // namespace
}  // namespace jx

BENCHMARK_MAIN();
