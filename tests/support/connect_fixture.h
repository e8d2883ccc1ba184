#pragma once
// One connection manager as the connect tests set it up: a private app-data folder (settings,
// profiles, trust and logs are read and written there), a fake clock that outlives every thread
// the manager starts, a repaint handle that records what it was asked, and the window's state the
// manager's notices are applied to. The signal node and the peers are the tests' own fakes.

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/repaint.h"
#include "connect/connection_manager.h"
#include "model/ui_state.h"
#include "support/connection_manager_access.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace jx::testing {

class RecordingRepaint final : public RepaintHandle {
 public:
  void request_repaint_after(int delay_ms) override {
    std::lock_guard lock(mutex_);
    delays_.push_back(delay_ms);
  }
  std::vector<int> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(delays_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<int> delays_;
};

// Takes the manager's notices and applies them to `ui` as the application does (the recent list
// is not read again).
inline void apply_notices(ConnectionManager& manager, UiState& ui) {
  for (const ConnectionNotice& notice : manager.take_notices()) apply_connection_notice(ui, notice, manager.status());
}

struct ConnectFixture {
  // The manager runs on the fake clock, starting at `start_ms`.
  explicit ConnectFixture(int64_t start_ms = 1'000'000) : clock(start_ms), manager_clock(*clock) {}
  // The manager runs on `real` (for tests with real peers, whose time limits run on it); the fake
  // clock is then unused.
  explicit ConnectFixture(Clock& real) : manager_clock(real) {}
  ConnectFixture(const ConnectFixture&) = delete;
  ConnectFixture& operator=(const ConnectFixture&) = delete;

  // One pass of the manager; `ui_frame` as on a window frame (the data port, LAN discovery and
  // the repaint hint run only then).
  void pass(bool ui_frame = false) { connection.poll(repaint, ui_frame); }
  void apply_notices() { testing::apply_notices(connection, ui); }
  // The program's start log and audit log so far ("" before the first line).
  std::string start_log() const { return read_text(data.root() / "澄岚远程" / "启动日志.txt"); }
  std::string audit_log() const { return read_text(data.root() / "chenglan-remote" / "audit.log"); }

  ScopedLocalAppData data;
  LastingFakeClock clock;
  RecordingRepaint repaint;
  Clock& manager_clock;
  ConnectionManager connection{manager_clock};
  // The manager's state, for the checks and for the set-ups no public call reaches.
  NetTask& net = ConnectionManagerAccess::state(connection);
  ConnectionStatus& shown = ConnectionManagerAccess::status(connection);
  UiState ui;
};

}  // namespace jx::testing
