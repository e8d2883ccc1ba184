/*
 * Builds a second network namespace and connects it to the caller's with a veth pair. A forked
 * child becomes a sleeping process whose only job is to keep the far namespace alive; its pid then
 * addresses that namespace in the ip and nsenter commands. Code enters the far side through a
 * descriptor opened while the holder runs.
 */
#include "support/veth_pair.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/test_env.h"

namespace jx::testing {
namespace {

std::string link_of(const std::string& path) {
  char buffer[256] = {};
  // readlink adds no terminator, so the returned length sets the string's end; a failure gives an
  // empty string.
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

Status run(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  if (status != 0) return Error("command failed: " + command);
  return Ok{};
}

}  // namespace

Result<std::unique_ptr<VethPair>> VethPair::create() {
  if (!loopback_only_network()) return Error("the namespace has interfaces besides loopback; run under scripts/in-netns");
  std::unique_ptr<VethPair> pair(new VethPair());
  const pid_t pid = ::fork();
  if (pid < 0) return Error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execlp("unshare", "unshare", "--net", "--", "sleep", "infinity", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Stored at once, so each later error return destroys `pair` and thereby kills and reaps the
  // holder.
  pair->holder_ = pid;
  // Namespaces belong to threads, so the calling thread's own link is the one to compare with.
  const std::string own = link_of("/proc/thread-self/ns/net");
  const std::string far_path = "/proc/" + std::to_string(pid) + "/ns/net";
  if (!eventually([&] {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        const std::string theirs = link_of(far_path);
        // The name turns to "sleep" only after unshare has made the namespace and replaced itself,
        // keeping the same pid.
        return name == "sleep" && !theirs.empty() && theirs != own;
      })) {
    return Error("the far namespace's holder did not start");
  }
  pair->far_fd_ = ::open(far_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (pair->far_fd_ < 0) return Error("cannot open the far namespace");
  const std::string far = std::to_string(pid);
  // The peer is created directly in the far namespace, so it never has to be moved there.
  JX_TRY(run("ip link add veth-near type veth peer name veth-far netns " + far));
  JX_TRY(run("ip addr add " + std::string(kNearIpv4) + "/24 dev veth-near"));
  JX_TRY(run("ip link set veth-near up"));
  JX_TRY(run("nsenter -t " + far + " -n ip link set lo up"));
  JX_TRY(run("nsenter -t " + far + " -n ip addr add " + std::string(kFarIpv4) + "/24 dev veth-far"));
  JX_TRY(run("nsenter -t " + far + " -n ip link set veth-far up"));
  return pair;
}

VethPair::~VethPair() {
  if (far_fd_ >= 0) ::close(far_fd_);
  if (holder_ > 0) {
    ::kill(holder_, SIGKILL);
    ::waitpid(holder_, nullptr, 0);
  }
}

void VethPair::run_in_far(const std::function<void()>& fn) const {
  // setns changes only the calling thread, so a short-lived worker enters and the caller stays
  // where it was. An exception leaving `fn` would end the process.
  std::thread worker([&] {
    if (::setns(far_fd_, CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "cannot enter the far namespace\n");
      std::abort();
    }
    fn();
  });
  worker.join();
}

}  // namespace jx::testing
