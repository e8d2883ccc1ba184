/*
 * Builds a small routed network out of namespaces by running ip, nft, sysctl and several daemons
 * as child processes, and takes it down again. create() calls build(), which moves the calling
 * thread into a new namespace, starts a sleeping holder process for each of the other two, wires
 * the links from the client outwards and then, if asked, starts the daemons. The holders' pids
 * stand for their namespaces in nsenter, in ip's netns argument and in /proc paths. Errors travel
 * up as results that carry log text, and the destructor undoes whatever was set up by then.
 */
#include "support/nat_lab.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/eventually.h"

namespace jx::testing {

namespace {

std::string ns_path(pid_t pid) { return "/proc/" + std::to_string(pid) + "/ns/net"; }

// The link's target text identifies the namespace, so two processes share one exactly when their
// texts are equal. An unreadable link, as for a process that is gone, gives an empty string.
std::string link_of(const std::string& path) {
  char buffer[256] = {};
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// An unreadable file gives an empty string, so the polling callers simply see no match yet.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// True when the namespace of `pid` has a socket bound to `port` in /proc/<pid>/net/<table>
// (for TCP only listening sockets count).
bool has_socket(pid_t pid, const char* table, unsigned port) {
  std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/net/" + table));
  std::string line;
  char wanted[8];
  // The kernel prints a local address as hex digits, a colon and the port in four upper-case hex
  // digits: 3478 is looked for as ":0D96".
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  const bool tcp = std::strncmp(table, "tcp", 3) == 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local.size() < 5 || local.substr(local.size() - 5) != wanted) continue;
    // 0A is the LISTEN state in these tables. UDP has no such state, so a bound socket is enough.
    if (!tcp || state == "0A") return true;
  }
  return false;
}

// Fork and exec `args`; in the namespace of `ns_pid` when it is not 0; standard output and error
// go to `output` (appended) or /dev/null.
Result<pid_t> spawn(const std::vector<std::string>& args, pid_t ns_pid, const std::string& output) {
  std::vector<std::string> full;
  // nsenter replaces itself with the command after "--", so the returned pid is the command's own
  // and signals reach it directly.
  if (ns_pid != 0) full = {"nsenter", "-t", std::to_string(ns_pid), "-n", "--"};
  full.insert(full.end(), args.begin(), args.end());
  // The pointers refer to the strings in `full`, which must not change from here on.
  std::vector<char*> argv;
  for (std::string& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return Error(std::string("fork: ") + std::strerror(errno));
  // Linux ties the death signal to the thread that forked, not to the whole process, so the thread
  // that builds the lab has to live as long as the lab is used.
  if (pid == 0) {
    // Nothing the lab starts outlives the test.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int out = ::open(output.empty() ? "/dev/null" : output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    const int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, 0);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  // Success here means only that the fork worked. A program that cannot be executed shows up
  // later, as exit status 127 in run() or as a readiness wait that runs out.
  return pid;
}

// The wait has no time limit, so the signal must really end the process. It also reaps the child,
// so no zombie stays behind.
void end_process(pid_t pid, int signal) {
  ::kill(pid, signal);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// The gateway's filter: forwarding from the LAN and of established flows, masquerade on ext0,
// forwarded DNS rejected at once, and the chains miniupnpd fills.
constexpr const char* kGatewayRules = R"(table inet filter {
  chain miniupnpd {
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
  chain forward {
    type filter hook forward priority 0; policy drop;
    udp dport 53 reject
    jump miniupnpd
    ct state established,related accept
    iifname "lan1" accept
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
    oifname "ext0" masquerade
  }
}
)";

}  // namespace

// When build() fails halfway, the early return destroys `lab`, whose destructor ends the processes
// started so far and restores the thread's namespace. build() therefore needs no clean-up of its
// own.
Result<std::unique_ptr<NatLab>> NatLab::create(const NatLabSetup& setup) {
  std::unique_ptr<NatLab> lab(new NatLab());
  JX_TRY(lab->build(setup));
  return lab;
}

Status NatLab::run(const std::vector<std::string>& args, pid_t ns_pid) {
  // Every command appends to this one log, so an error message also shows the output of earlier
  // commands. dir_ has to exist before the first call.
  const std::string log = (dir_->path() / "commands.log").string();
  JX_ASSIGN_OR_RETURN(pid_t pid, spawn(args, ns_pid, log));
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Error("lab command failed: " + joined(args) + "\n" + read_file(log));
  }
  return Ok{};
}

// Returns without waiting for the daemon to be ready; start_daemons() polls for its sockets. The
// recorded order is the one the destructor reverses.
Result<pid_t> NatLab::start(const std::vector<std::string>& args, pid_t ns_pid, const std::string& output) {
  JX_ASSIGN_OR_RETURN(pid_t pid, spawn(args, ns_pid, output));
  daemons_.push_back(pid);
  return pid;
}

// A network namespace lives as long as a process is in it, so an idle sleep is enough to keep one.
Result<pid_t> NatLab::start_holder() {
  JX_ASSIGN_OR_RETURN(pid_t pid, spawn({"unshare", "--net", "--", "sleep", "infinity"}, 0, ""));
  const std::string own = link_of("/proc/thread-self/ns/net");
  // Right after the fork the child is still in the client's namespace. A different link shows that
  // unshare has taken effect, and the name "sleep" that the final program runs; commands sent to
  // the pid any earlier could configure the client instead.
  if (!eventually([&] {
        const std::string theirs = link_of(ns_path(pid));
        return !theirs.empty() && theirs != own && read_file("/proc/" + std::to_string(pid) + "/comm") == "sleep\n";
      })) {
    // The pid is not stored in gateway_ or wan_ yet, so the destructor would not end this process.
    end_process(pid, SIGKILL);
    return Error("namespace holder did not start");
  }
  return pid;
}

Status NatLab::build(const NatLabSetup& setup) {
  dir_ = std::make_unique<TempDir>();
  // Opened before unshare(), because this descriptor is the only way back. It is thread-self since
  // a network namespace belongs to a thread, and other threads stay where they are.
  original_ns_fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (original_ns_fd_ < 0) return Error("cannot open the thread's network namespace");
  // Children forked from now on inherit the new namespace, which is why run() without a pid
  // configures the client.
  if (::unshare(CLONE_NEWNET) != 0) return Error(std::string("unshare: ") + std::strerror(errno));
  JX_ASSIGN_OR_RETURN(gateway_, start_holder());
  JX_ASSIGN_OR_RETURN(wan_, start_holder());

  // The client's address carries its prefix length, while the gateway's does not, because it also
  // serves as the bare next hop of the default route.
  const std::string client6 = setup.global_ipv6 ? "2001:db8:77::2/64" : "fd77::2/64";
  const std::string gateway6 = setup.global_ipv6 ? "2001:db8:77::1" : "fd77::1";
  const std::vector<std::vector<std::string>> client = {
      {"ip", "link", "set", "lo", "up"},
      {"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan1", "netns", std::to_string(gateway_)},
      {"ip", "addr", "add", "10.77.0.2/24", "dev", "lan0"},
      {"ip", "-6", "addr", "add", client6, "dev", "lan0", "nodad"},
      {"ip", "link", "set", "lan0", "up"},
  };
  // The three lists must run in this order: the client's creates lan1 inside the gateway, and the
  // gateway's creates wan0 inside the WAN, before the next list configures them.
  for (const auto& args : client) JX_TRY(run(args));
  const std::vector<std::vector<std::string>> gateway = {
      {"ip", "link", "set", "lo", "up"},
      {"ip", "addr", "add", "10.77.0.1/24", "dev", "lan1"},
      {"ip", "-6", "addr", "add", gateway6 + "/64", "dev", "lan1", "nodad"},
      {"ip", "link", "set", "lan1", "up"},
      {"ip", "link", "add", "ext0", "type", "veth", "peer", "name", "wan0", "netns", std::to_string(wan_)},
      {"ip", "addr", "add", "10.88.0.1/24", "dev", "ext0"},
      {"ip", "link", "set", "ext0", "up"},
      // Towards the WAN, which ends there: it has no other link and forwards nothing.
      {"ip", "route", "add", "default", "via", "10.88.0.2"},
  };
  for (const auto& args : gateway) JX_TRY(run(args, gateway_));
  const std::vector<std::vector<std::string>> wan = {
      {"ip", "link", "set", "lo", "up"},
      {"ip", "addr", "add", "10.88.0.2/24", "dev", "wan0"},
      {"ip", "addr", "add", "10.88.0.3/24", "dev", "wan0"},
      {"ip", "link", "set", "wan0", "up"},
  };
  for (const auto& args : wan) JX_TRY(run(args, wan_));
  // The next hops are reachable only through the subnets set up on lan0 above; before that the
  // kernel would refuse these routes.
  JX_TRY(run({"ip", "route", "add", "default", "via", "10.77.0.1"}));
  JX_TRY(run({"ip", "-6", "route", "add", "default", "via", gateway6}));
  if (setup.gateway_daemons) JX_TRY(start_daemons(setup));
  return Ok{};
}

Status NatLab::start_daemons(const NatLabSetup& setup) {
  const std::filesystem::path& dir = dir_->path();
  {
    // The block closes the file, and so flushes it, before nft reads it.
    std::ofstream rules(dir / "gateway.nft");
    rules << kGatewayRules;
  }
  // Forwarding is a setting of each namespace, so this changes the gateway and not the machine.
  JX_TRY(run({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}, gateway_));
  // Loaded before miniupnpd starts, since its configuration refers to chains defined here.
  JX_TRY(run({"nft", "-f", (dir / "gateway.nft").string()}, gateway_));

  // The STUN servers come up before miniupnpd, whose configuration may name stund as the source of
  // its external address.
  JX_TRY(start({"stund", "-h", "10.88.0.2", "-a", "10.88.0.3", "-p", "3478", "-o", "3479"}, wan_,
               (dir / "stund.log").string()));
  JX_TRY(start({"turnserver", "-S", "-n", "--no-cli", "--no-tls", "--no-dtls", "-L", "10.88.0.2", "-p", "3480",
                "--db=" + (dir / "turndb").string(), "--pidfile=" + (dir / "turn.pid").string(),
                "--log-file=stdout", "--simple-log"},
               wan_, (dir / "coturn.log").string()));
  if (!eventually([&] { return has_socket(wan_, "udp", kLabStundPort) && has_socket(wan_, "udp", kLabCoturnPort); })) {
    return Error("stund or coturn did not start:\n" + read_file((dir / "stund.log").string()) +
                 read_file((dir / "coturn.log").string()));
  }

  {
    std::ofstream conf(dir / "miniupnpd.conf");
    conf << "ext_ifname=ext0\nlistening_ip=lan1\nhttp_port=5000\nenable_upnp=yes\nenable_natpmp=no\n"
            "secure_mode=no\nuuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\nupnp_table_name=filter\n"
            "upnp_nat_table_name=filter\nupnp_forward_chain=miniupnpd\nupnp_nat_chain=prerouting_miniupnpd\n"
            "upnp_nat_postrouting_chain=postrouting_miniupnpd\n";
    if (setup.gateway_maps) conf << "ext_perform_stun=yes\next_stun_host=10.88.0.2\next_stun_port=3478\n";
    conf << "allow 1024-65535 10.77.0.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
  }
  JX_TRY(start({"miniupnpd", "-f", (dir / "miniupnpd.conf").string(), "-P", (dir / "miniupnpd.pid").string(), "-d"},
               gateway_, (dir / "miniupnpd.log").string()));
  // An IPv6 socket that also takes IPv4 connections is listed in tcp6 alone, so either table
  // counts for the HTTP port.
  if (!eventually([&] {
        // Ready once both its description server and its SSDP socket are up.
        return (has_socket(gateway_, "tcp", kLabUpnpHttpPort) || has_socket(gateway_, "tcp6", kLabUpnpHttpPort)) &&
               has_socket(gateway_, "udp", 1900);
      })) {
    return Error("miniupnpd did not start:\n" + read_file((dir / "miniupnpd.log").string()));
  }
  return Ok{};
}

// Also runs for a partly built lab. The checks against 0 matter: kill() with pid 0 would signal
// the test's own process group.
NatLab::~NatLab() {
  // Daemons end before the holders, the last started first, and get SIGTERM so that they can shut
  // down in order.
  for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it) end_process(*it, SIGTERM);
  if (wan_ != 0) end_process(wan_, SIGKILL);
  if (gateway_ != 0) end_process(gateway_, SIGKILL);
  if (original_ns_fd_ >= 0) {
    ::setns(original_ns_fd_, CLONE_NEWNET);
    ::close(original_ns_fd_);
  }
}

// setns() moves just the thread that calls it, so a separate thread enters the WAN and the caller
// stays in the client. Sockets that `fn` opens stay in the WAN even after the thread has ended.
void NatLab::run_in_wan(const std::function<void()>& fn) const {
  std::thread worker([&] {
    const int fd = ::open(ns_path(wan_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "cannot enter the WAN namespace\n");
      std::abort();
    }
    ::close(fd);
    fn();
  });
  // `fn` is captured by reference, which holds because the call does not return before the thread
  // is done. An exception leaving `fn` would terminate the process.
  worker.join();
}

}  // namespace jx::testing
