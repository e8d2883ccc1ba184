#pragma once
// Fakes shared by the connection manager tests: a recording GUI context and a signal pool that
// records what it is asked to send. The fake clock scope comes from tests/support.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "connect/net_task.h"
#include "support/fake_clock.h"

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

// Records every texture call; the largest texture side is settable.
class RecordingGui final : public GuiContext {
 public:
  struct Upload {
    bool replaced = false;
    TextureId texture = 0;
    CapturedFrame picture;
  };

  std::shared_ptr<RepaintHandle> repaint() override { return repaint_; }
  uint32_t max_texture_side() override { return max_side; }
  TextureId load_texture(std::string_view, const CapturedFrame& picture) override {
    uploads.push_back(Upload{false, ++next_id_, picture});
    return next_id_;
  }
  void replace_texture(TextureId texture, const CapturedFrame& picture) override {
    uploads.push_back(Upload{true, texture, picture});
  }
  std::vector<int> repaints() { return repaint_->take(); }

  uint32_t max_side = 4096;
  std::vector<Upload> uploads;

 private:
  std::shared_ptr<RecordingRepaint> repaint_ = std::make_shared<RecordingRepaint>();
  TextureId next_id_ = 0;
};

// A pool whose node for every session is `node` (none when empty); records submitted messages.
class FakeSignalPool final : public SignalPool {
 public:
  Status submit(const WireMessage& message, bool) override {
    submitted.push_back(message);
    return Ok{};
  }
  std::optional<std::string> find_node_for_session(uint64_t) override {
    if (node.empty()) return std::nullopt;
    return node;
  }
  void release_reservation(uint64_t session_id) override { released.push_back(session_id); }
  void stamp_route(uint64_t, int64_t) override {}

  std::string node;
  std::vector<WireMessage> submitted;
  std::vector<uint64_t> released;
};

}  // namespace jx::testing
