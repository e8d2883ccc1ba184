#pragma once
// A home network in network namespaces, for the NAT probe: the test's own thread becomes the
// client behind a UPnP gateway, and a WAN namespace beyond the gateway holds STUN servers. Every
// link is a veth pair between namespaces this fixture creates; no namespace has a route that
// leaves the machine.
//
//   client (the calling thread)      gateway                         WAN
//   lan0 10.77.0.2/24   ---veth---   lan1 10.77.0.1/24
//        2001:db8:77::2/64                2001:db8:77::1/64
//        (or fd77::2/64)                  (or fd77::1/64)
//                                    ext0 10.88.0.1/24  ---veth---   wan0 10.88.0.2/24, 10.88.0.3/24
//
// The gateway's default route points into the WAN, which has no other link and forwards nothing.
// With the gateway's daemons the gateway forwards and masquerades on ext0, rejects forwarded
// DNS (UDP 53) at once (so STUN server names fail without delay), and runs miniupnpd on lan1 (HTTP port 5000); the WAN runs stund on
// 10.88.0.2:3478 (second address 10.88.0.3:3479) and coturn's STUN server on 10.88.0.2:3480.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/result.h"
#include "support/test_env.h"

namespace jx::testing {

inline constexpr const char* kLabClientIpv4 = "10.77.0.2";
inline constexpr const char* kLabGatewayLanIpv4 = "10.77.0.1";
inline constexpr const char* kLabGatewayExternalIpv4 = "10.88.0.1";
inline constexpr const char* kLabWanIpv4 = "10.88.0.2";
inline constexpr const char* kLabGlobalClientIpv6 = "2001:db8:77::2";
inline constexpr unsigned kLabStundPort = 3478;
inline constexpr unsigned kLabCoturnPort = 3480;
inline constexpr unsigned kLabUpnpHttpPort = 5000;

struct NatLabSetup {
  // The client's IPv6 address: global (2001:db8:77::2) or unique-local only (fd77::2).
  bool global_ipv6 = true;
  // Gateway forwarding, nftables, miniupnpd, stund and coturn; without them the gateway
  // namespace only ends the veth pair, and the test plays the gateway itself.
  bool gateway_daemons = true;
  // miniupnpd learns its external address by STUN and maps ports; otherwise its private
  // external address makes it refuse every mapping (errorCode 501).
  bool gateway_maps = true;
};

class NatLab {
 public:
  // Moves the calling thread into a fresh network namespace, the client, and builds the rest
  // around it. Threads the caller starts afterwards share the client's namespace. Blocks until
  // every daemon listens.
  static Result<std::unique_ptr<NatLab>> create(const NatLabSetup& setup);
  // Ends every process the lab started and moves the calling thread back to its namespace.
  // Must run on the thread that created the lab.
  ~NatLab();
  NatLab(const NatLab&) = delete;
  NatLab& operator=(const NatLab&) = delete;

  // Runs `fn` on a thread inside the WAN namespace and waits for it.
  void run_in_wan(const std::function<void()>& fn) const;

 private:
  NatLab() = default;
  Status build(const NatLabSetup& setup);
  Status start_daemons(const NatLabSetup& setup);
  Result<pid_t> start_holder();
  Status run(const std::vector<std::string>& args, pid_t ns_pid = 0);
  Result<pid_t> start(const std::vector<std::string>& args, pid_t ns_pid, const std::string& output);

  int original_ns_fd_ = -1;
  pid_t gateway_ = 0;
  pid_t wan_ = 0;
  std::vector<pid_t> daemons_;
  std::unique_ptr<TempDir> dir_;
};

}  // namespace jx::testing
