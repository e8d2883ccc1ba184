#pragma once
// A second network namespace joined to the caller's by a veth pair on private addresses, for
// tests that need two machines: the caller's namespace is one end ("near", 10.66.0.2/24 on
// "veth-near"), a namespace this fixture creates is the other ("far", 10.66.0.1/24 on
// "veth-far", loopback up). Neither end gets a route beyond 10.66.0.0/24, so nothing leaves
// the machine. Only in a namespace that has nothing but loopback (scripts/in-netns).

#include <sys/types.h>

#include <functional>
#include <memory>

#include "base/result.h"

namespace jx::testing {

inline constexpr const char* kFarIpv4 = "10.66.0.1";
inline constexpr const char* kNearIpv4 = "10.66.0.2";

class VethPair {
 public:
  // Errors: the caller's namespace has another interface than loopback, or a command failed.
  static Result<std::unique_ptr<VethPair>> create();
  // Ends the far namespace's holder (the pair goes with it).
  ~VethPair();
  VethPair(const VethPair&) = delete;
  VethPair& operator=(const VethPair&) = delete;

  // An open descriptor of the far namespace (for setns); owned by the fixture.
  int far_namespace_fd() const { return far_fd_; }
  // Runs `fn` on a thread inside the far namespace and waits for it. Processes and threads it
  // starts stay in that namespace.
  void run_in_far(const std::function<void()>& fn) const;

 private:
  VethPair() = default;
  pid_t holder_ = 0;
  int far_fd_ = -1;
};

}  // namespace jx::testing
