#pragma once
// Set-up shared by the provider window's tests.

#include <sched.h>
#include <sys/mount.h>

namespace jx::testing {

// Gives this process (its calling thread and every child started from it afterwards) a folder
// of X sockets of its own. Xvfb servers of parallel tests sit in different network namespaces,
// so each may take display :0 and bind the same /tmp/.X11-unix/X0; the GTK side reaches its
// server through the namespace's abstract socket, but WebKit's sandboxed web process only sees
// the socket file. Call before starting Xvfb; false when the namespace cannot be made (not root).
inline bool use_private_x_socket_folder() {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return mount("tmpfs", "/tmp/.X11-unix", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
}

}  // namespace jx::testing
