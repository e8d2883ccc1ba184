#pragma once
// Connecting to a loopback port as another user of this machine.

#include <cstdint>

namespace jx::testing {

// What a connection made by another user saw.
enum class OtherUserConnect {
  kNotRoot,         // the test does not run as root: no other user can be taken on
  kConnectFailed,   // the port refused the connection outright
  kClosedByServer,  // connected, then the server closed it without sending anything
  kStayedOpen,      // connected, and the server neither closed it nor sent anything in time
  kGotData,         // the server sent something
  kFailed,          // the child could not become the other user, or could not be started
};

// Forks a child that becomes the user and group "nobody" (65534), connects to 127.0.0.1:`port`
// and waits up to `wait_ms` for the server to close or send. Needs root; returns kNotRoot
// otherwise. Blocks until the child has ended.
OtherUserConnect connect_as_other_user(uint16_t port, int wait_ms = 3000);

}  // namespace jx::testing
