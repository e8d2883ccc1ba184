#pragma once
// Runs one NAT probe to its end and collects what it reported.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "signal/nat_probe.h"
#include "support/eventually.h"
#include "support/fake_clock.h"

namespace jx::testing {

// Every event of one probe run, in order, until the probe drops its sender.
inline std::vector<NatEvent> run_nat_probe(NatProbeSettings settings, uint16_t data_port) {
  auto [sender, receiver] = make_channel<NatEvent>();
  EXPECT_TRUE(start_nat_probe(std::move(sender), data_port, std::move(settings), make_stop_flag(), machine_clock()).ok());
  std::vector<NatEvent> events;
  for (;;) {
    Received<NatEvent> got = receiver.recv_for(std::chrono::milliseconds(kGenerousWaitMs));
    if (got.status == RecvStatus::kDisconnected) return events;
    if (!got.ok()) {
      ADD_FAILURE() << "the probe did not end";
      return events;
    }
    events.push_back(std::move(*got.value));
  }
}

}  // namespace jx::testing
