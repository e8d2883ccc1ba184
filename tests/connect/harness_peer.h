#pragma once
// The two-process harness: this test binary started a second time as a host peer (a disabled
// test that runs only when asked for by name), driven line by line over its standard input and
// answering on its standard output with lines that begin with "@".

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>

#include "base/clock.h"
#include "model/ui_state.h"

namespace jx::testing {

// Real time moved forward by an offset the test controls, so time-outs of minutes can be
// reached in a running two-process session.
class SkewClock final : public Clock {
 public:
  int64_t monotonic_ms() override { return real_.monotonic_ms() + offset_ms_.load(); }
  int64_t wall_ns() override { return real_.wall_ns() + offset_ms_.load() * 1'000'000; }
  void advance_ms(int64_t ms) { offset_ms_ += ms; }

  // The process-wide instance (never destroyed).
  static SkewClock& instance();

 private:
  RealClock real_;
  std::atomic<int64_t> offset_ms_{0};
};

// A running host peer. The destructor asks it to quit and waits for it.
class HostPeer {
 public:
  // Starts the peer with LOCALAPPDATA at `data_root`.
  explicit HostPeer(const std::filesystem::path& data_root);
  ~HostPeer();
  HostPeer(const HostPeer&) = delete;
  HostPeer& operator=(const HostPeer&) = delete;

  // Sends one command line and returns the first answer line (without "@"), or "" when the
  // peer ended.
  std::string command(const std::string& line);
  // The peer's state as key/value pairs ("status" command).
  std::map<std::string, std::string> status();

 private:
  std::string read_answer();

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
};

// Makes this process the harness's viewer "ViewerBox" (ID 111222333): LAN adverts on
// 127.0.0.0/8, fresh temporary codes from its connection manager (which is handed the skew
// clock).
void prepare_harness_viewer(UiState& ui, ConnectionManager& connection);

// The data folder and the start-up log of a process whose LOCALAPPDATA is `root`.
std::filesystem::path data_folder(const std::filesystem::path& root);
std::string peer_log(const std::filesystem::path& root);
// Writes a profile naming only `node` as the active profile of the data folder under `root`.
void write_profile_naming(const std::filesystem::path& root, const std::string& node);

// Names of this process's threads that belong to a session (viewer or host) or a connection.
int session_thread_count();

}  // namespace jx::testing
