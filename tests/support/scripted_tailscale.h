#pragma once
// Scripted outside programs for the Tailscale and RustDesk tests: a stand-in `tailscale`
// command-line client whose state the test writes, the two states the tests use, and a helper
// that writes shell scripts.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "services/outside_programs.h"
#include "support/test_env.h"

namespace jx::testing {

// A shell script at `path` with `body` after the "#!/bin/sh" line, executable.
inline void write_script(const std::filesystem::path& path, std::string_view body) {
  write_text(path, "#!/bin/sh\n" + std::string(body));
  chmod(path.c_str(), 0755);
}

inline constexpr std::string_view kTailscaleNeedsLogin =
    R"({"BackendState":"NeedsLogin","AuthURL":"https://login.tailscale.com/a/1a2b","Self":{"TailscaleIPs":[]},"Peer":{}})";
// Two online peers in the overlay ranges (one named only by its DNS name), one offline, one
// with a LAN address only.
inline constexpr std::string_view kTailscaleRunning = R"({"BackendState":"Running",
  "Self":{"TailscaleIPs":["100.101.102.103","fd7a:115c:a1e0::1"]},
  "Peer":{"k1":{"HostName":"office-pc","Online":true,"TailscaleIPs":["100.64.0.7"]},
          "k2":{"HostName":"","DNSName":"laptop.tail5.ts.net.","Online":true,"TailscaleIPs":["fd7a:115c:a1e0::9"]},
          "k3":{"HostName":"away","Online":false,"TailscaleIPs":["100.64.0.8"]},
          "k4":{"HostName":"lan-only","Online":true,"TailscaleIPs":["192.168.1.5"]}}})";

// A scripted client alone in its folder, found only through `programs` (no install folders,
// the folder as the whole PATH). "status --json" logs a line to runs.log and prints state.json;
// it fails like a stopped service while "stopped" exists, hangs while "hang" exists and waits
// (before it logs) while "hold" exists. "up"
// logs its arguments to argv.log, its process id to up.pid, and waits until "up-exit" holds
// its exit code.
class ScriptedTailscale {
 public:
  ScriptedTailscale() {
    write_script(dir() / "tailscale",
                 "d=$(dirname \"$0\")\n"
                 "if [ \"$1\" = status ]; then\n"
                 "  while [ -e \"$d/hold\" ]; do sleep 0.02; done\n"
                 "  echo status >> \"$d/runs.log\"\n"
                 "  [ -e \"$d/hang\" ] && exec sleep 1000\n"
                 "  if [ -e \"$d/stopped\" ]; then echo 'failed to connect to local tailscaled'; exit 1; fi\n"
                 "  cat \"$d/state.json\"; exit 0\n"
                 "fi\n"
                 "echo \"$@\" >> \"$d/argv.log\"\n"
                 "echo $$ > \"$d/up.pid\"\n"
                 "while [ ! -e \"$d/up-exit\" ]; do sleep 0.02; done\n"
                 "exit $(cat \"$d/up-exit\")\n");
    programs.install_dirs = {};
    programs.search_path = dir().string();
    programs.program_dir = dir();
  }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // Replaces the printed state in one step.
  void state(std::string_view json) {
    write_text(dir() / "state.json.tmp", json);
    std::filesystem::rename(dir() / "state.json.tmp", dir() / "state.json");
  }
  void touch(const char* name, std::string_view text = "") { write_text(dir() / name, text); }

  OutsidePrograms programs;

 private:
  TempDir dir_;
};

}  // namespace jx::testing
